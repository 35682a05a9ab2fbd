// The log files' file system on POSIX systems: directory listing with opendir, identity from the
// device and inode numbers, which every local and network file system keeps for an open file.
#include <dirent.h>
#include <sys/stat.h>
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
  struct stat st;
  if (SUCCEED != open_file_status(fd, file->filename.c_str(), &st)) return FAIL;
  file->dev = static_cast<uint64_t>(st.st_dev);
  file->ino_lo = static_cast<uint64_t>(st.st_ino);
  file->ino_hi = 0;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime = clamp_mtime(st.st_mtime);
  return SUCCEED;
}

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
