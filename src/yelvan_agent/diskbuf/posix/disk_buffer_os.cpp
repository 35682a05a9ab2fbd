// The disk buffer's files on POSIX: positional I/O on a descriptor held under an exclusive advisory
// lock, fdatasync, and renames made durable by syncing the directory.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "yelvan_agent/diskbuf/disk_buffer_os.h"
#include "yvnbase/handles.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

// Gives the disk buffer its files on POSIX systems. The file system object opens and locks a path
// and hands out a file object that owns the descriptor; reads and writes carry their own offset,
// so no shared file position is involved. Failures pass through one helper that turns errno into
// the error text, so it has to run before another call can change errno. Writes are durable only
// after sync, while replace does its own directory sync.
int fail(const char* call, std::string* error) {
  *error = std::string(call) + ": " + errno_text(errno);
  return FAIL;
}

// The lock taken at opening belongs to the open descriptor, so it lasts until this object closes
// it.
class POSIX_FILE : public DBUF_FILE {
 public:
  explicit POSIX_FILE(int fd) : fd_(fd) {}

  int size(uint64_t* size, std::string* error) override {
    struct stat st;
    if (0 != fstat(fd_.get(), &st)) return fail("fstat", error);
    *size = static_cast<uint64_t>(st.st_size);
    return SUCCEED;
  }

  int read_at(uint64_t offset, void* data, size_t length, size_t* got,
              std::string* error) override {
    *got = 0;
    auto* p = static_cast<char*>(data);
    while (*got < length) {
      const ssize_t n =
          pread(fd_.get(), p + *got, length - *got, static_cast<off_t>(offset + *got));
      if (n < 0) {
        // A signal arrived before any byte was read; the same range is asked for again.
        if (EINTR == errno) continue;
        return fail("pread", error);
      }
      // End of the file: this is a success, and *got tells how much there was.
      if (0 == n) break;
      *got += static_cast<size_t>(n);
    }
    return SUCCEED;
  }

  int write_at(uint64_t offset, const void* data, size_t length, std::string* error) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(data);
    while (done < length) {
      const ssize_t n =
          pwrite(fd_.get(), p + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (EINTR == errno) continue;
        return fail("pwrite", error);
      }
      // A write may take only a part: of 100 bytes, 60 may go first, and the next round writes 40
      // at offset + 60.
      done += static_cast<size_t>(n);
    }
    return SUCCEED;
  }

  int truncate(uint64_t size, std::string* error) override {
    if (0 != ftruncate(fd_.get(), static_cast<off_t>(size))) return fail("ftruncate", error);
    return SUCCEED;
  }

  int sync(std::string* error) override {
    if (0 != fdatasync(fd_.get())) return fail("fdatasync", error);
    return SUCCEED;
  }

 private:
  FD_HANDLE fd_;
};

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (std::string::npos == slash) return ".";
  // For "/name" the general case below would give an empty path.
  if (0 == slash) return "/";
  return path.substr(0, slash);
}

class POSIX_FILES : public DBUF_FILE_SYSTEM {
 public:
  DBUF_OPEN open(const std::string& path, bool truncate, std::unique_ptr<DBUF_FILE>* file,
                 std::string* error) override {
    // O_TRUNC is left out even when `truncate` is set, because it would empty the file before the
    // lock is held.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (-1 == fd) {
      fail("open", error);
      return DBUF_OPEN_FAILED;
    }
    // Owns the descriptor from here on, so the error returns below close it.
    auto opened = std::make_unique<POSIX_FILE>(fd);
    // The lock comes before any change: the file may be another agent's.
    if (0 != flock(fd, LOCK_EX | LOCK_NB)) {
      // Read before fail() builds its text, which may change errno. LOCK_NB makes a held lock show
      // up here at once instead of waiting for it.
      const bool in_use = EWOULDBLOCK == errno;
      fail("flock", error);
      return in_use ? DBUF_OPEN_IN_USE : DBUF_OPEN_FAILED;
    }
    if (truncate && 0 != ftruncate(fd, 0)) {
      fail("ftruncate", error);
      return DBUF_OPEN_FAILED;
    }
    *file = std::move(opened);
    return DBUF_OPEN_OK;
  }

  int replace(const std::string& from, const std::string& to, std::string* error) override {
    if (0 != rename(from.c_str(), to.c_str())) return fail("rename", error);
    // The new name is on the disk only once its directory is.
    FD_HANDLE dir(::open(directory_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("open directory", error);
    // A FAIL from here or from opening the directory comes after the rename, so `to` already names
    // the new file.
    if (0 != fsync(dir.get())) return fail("fsync directory", error);
    return SUCCEED;
  }

  int remove(const std::string& path, std::string* error) override {
    // A file that is already gone counts as removed.
    if (0 != unlink(path.c_str()) && ENOENT != errno) return fail("unlink", error);
    return SUCCEED;
  }
};

}  // namespace

DBUF_FILE_SYSTEM& dbuf_system_files() {
  static POSIX_FILES files;
  return files;
}
