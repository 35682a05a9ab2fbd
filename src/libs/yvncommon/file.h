// File status by UTF-8 path.
#pragma once

#include <cstdint>

struct YVN_STAT {
  uint64_t size;
  int64_t atime;  // seconds since the epoch
  int64_t mtime;
  int64_t ctime;
  unsigned mode;  // the C library's st_mode bits
};

// Status of a file or directory. A non-directory reported with size 0 is opened read-only and
// queried again through the descriptor (a directory entry's size can lag behind the file).
// Returns 0, or -1 with errno set by the call that failed.
int yvn_stat(const char* utf8_path, YVN_STAT* out);
