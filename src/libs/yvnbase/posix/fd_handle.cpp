// Closing a descriptor with the POSIX call.
#include <unistd.h>

#include <cerrno>

#include "yvnbase/handles.h"

void FD_HANDLE::reset(int fd) {
  if (fd_ != -1) {
    int saved = errno;
    close(fd_);
    errno = saved;
  }
  fd_ = fd;
}
