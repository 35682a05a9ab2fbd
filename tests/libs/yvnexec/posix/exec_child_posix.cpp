// Platform pieces of the exec_child test program on POSIX systems.
#include <unistd.h>

#include "../exec_child_os.h"

void binary_stdout() {}

long write_stdout(const char* data, size_t size) {
  return static_cast<long>(write(STDOUT_FILENO, data, size));
}

long own_pid() { return static_cast<long>(getpid()); }
