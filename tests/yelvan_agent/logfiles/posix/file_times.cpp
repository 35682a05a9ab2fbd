// Modification times on POSIX systems: utimensat, which keeps the nanoseconds.
#include "../file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

bool set_file_mtime_ns(const std::string& path, int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  return 0 == utimensat(AT_FDCWD, path.c_str(), times, 0);
}
