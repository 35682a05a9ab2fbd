// The log files' file system on POSIX systems: directory listing with opendir, identity from the
// device and inode numbers, which every local and network file system keeps for an open file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

struct FS_NAME {
  unsigned long magic;
  const char* name;
};

// The names of the file systems a log directory is commonly on; others are logged by number.
constexpr FS_NAME kFileSystems[] = {
    {0xEF53, "ext4"},        {0x58465342, "xfs"}, {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
    {0x794C7630, "overlay"}, {0x6969, "nfs"},     {0xFF534D42, "cifs"},  {0x2FC12FC1, "zfs"},
    {0x65735546, "fuse"},    {0x4d44, "vfat"},    {0x5346544E, "ntfs"},
};

std::string file_system_name(unsigned long magic) {
  for (const FS_NAME& fs : kFileSystems) {
    if (fs.magic == magic) return fs.name;
  }
  char text[32];
  snprintf(text, sizeof(text), "0x%lx", magic);
  return text;
}

// One fstat of the open file serves its identity and its status.
int open_file_status(int fd, const char* filename, struct stat* st) {
  if (0 == fstat(fd, st)) return SUCCEED;
  yvn_log(LOG_LEVEL_WARNING, "cannot get file information for \"%s\": %s", filename,
          errno_text(errno));
  return FAIL;
}

int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Identity, size and times of a file from one statx call, with its creation time where the file
// system keeps it.
int file_statx(int dirfd, const char* path, int flags, unsigned* mode, LOGFILE_INFO* file) {
  struct statx stx;
  if (0 != statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx)) return -1;
  if (mode != nullptr) *mode = stx.stx_mode;
  file->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  file->ino_lo = stx.stx_ino;
  file->ino_hi = 0;
  file->size = stx.stx_size;
  file->mtime = clamp_mtime(stx.stx_mtime.tv_sec);
  file->mtime_ns = nanoseconds(stx.stx_mtime);
  file->ctime_ns = nanoseconds(stx.stx_ctime);
  file->btime_ns = 0 != (stx.stx_mask & STATX_BTIME) ? nanoseconds(stx.stx_btime) : 0;
  return 0;
}

}  // namespace

char log_path_separator() { return '/'; }

int list_log_directory(const std::string& directory, std::vector<std::string>* names) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    yvn_log(LOG_LEVEL_WARNING, "cannot open directory \"%s\" for reading: %s", directory.c_str(),
            errno_text(errno));
    return FAIL;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(dir)) {
    if (0 != strcmp(entry->d_name, ".") && 0 != strcmp(entry->d_name, "..")) {
      names->emplace_back(entry->d_name);
    }
  }
  int rc = SUCCEED;
  if (0 != closedir(dir)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot close the find directory handle for '%s': %s",
            directory.c_str(), errno_text(errno));
    rc = FAIL;
  }
  return rc;
}

int read_file_identity(int fd, int, uint64_t* dev, uint64_t* ino_lo, uint64_t* ino_hi,
                       const char* filename) {
  struct stat st;
  if (SUCCEED != open_file_status(fd, filename, &st)) return FAIL;
  *dev = static_cast<uint64_t>(st.st_dev);
  *ino_lo = static_cast<uint64_t>(st.st_ino);
  *ino_hi = 0;
  return SUCCEED;
}

int read_open_file_status(int fd, int, LOGFILE_INFO* file) {
  if (0 == file_statx(fd, "", AT_EMPTY_PATH, nullptr, file)) return SUCCEED;
  yvn_log(LOG_LEVEL_WARNING, "cannot get file information for \"%s\": %s", file->filename.c_str(),
          errno_text(errno));
  return FAIL;
}

int read_log_entry_status(const std::string& path, unsigned* mode, LOGFILE_INFO* file) {
  return file_statx(AT_FDCWD, path.c_str(), 0, mode, file);
}

bool log_entry_status_identifies() { return true; }

int detect_file_system(const char* path, int* file_id_kind) {
  struct statfs fs;
  if (0 != statfs(path, &fs)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot get volume information for \"%s\": %s", path,
            errno_text(errno));
    return FAIL;
  }
  // Device and inode numbers identify a file on every file system here.
  *file_id_kind = 1;
  yvn_log(LOG_LEVEL_DEBUG, "log files reside on '%s' file system",
          file_system_name(static_cast<unsigned long>(fs.f_type)).c_str());
  return SUCCEED;
}
