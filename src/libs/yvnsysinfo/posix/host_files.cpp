// Reading /proc and /sys files whole through a descriptor owned for the call.
#include "yvnsysinfo/posix/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "yvnbase/handles.h"

std::optional<std::string> read_proc_text(const std::string& path) {
  const FD_HANDLE fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}
