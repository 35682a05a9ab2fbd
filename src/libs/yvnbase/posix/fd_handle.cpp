// Closing a descriptor with the POSIX call.
#include <unistd.h>

#include <cerrno>

#include "yvnbase/handles.h"

void FD_TRAITS::release(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}
