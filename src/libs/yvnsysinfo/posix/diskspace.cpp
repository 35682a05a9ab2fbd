// File-system space and the mounted file systems on Linux: statvfs and the mount table.
#include <mntent.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"

int read_fs_space(const std::string& path, uint64_t* total, uint64_t* free) {
  struct statvfs s;
  if (statvfs(path.c_str(), &s) != 0) return FAIL;
  const uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  *total = static_cast<uint64_t>(s.f_blocks) * unit;
  // What an unprivileged caller may still write, as the free space a user is offered.
  *free = static_cast<uint64_t>(s.f_bavail) * unit;
  return SUCCEED;
}

int read_fs_list(std::vector<FS_ENTRY>* entries) {
  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) return FAIL;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
    entries->push_back({entry.mnt_dir, entry.mnt_type[0] != '\0' ? entry.mnt_type : "UNKNOWN"});
  }
  endmntent(table);
  return SUCCEED;
}
