// Reading /proc and /sys files whole through a descriptor owned for the call.
#include "yvnsysinfo/posix/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> read_proc_text(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  bool ok = true;
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  close(fd);
  if (!ok) return std::nullopt;
  return text;
}
