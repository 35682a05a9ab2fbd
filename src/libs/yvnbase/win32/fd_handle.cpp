// Closing a descriptor of the C runtime.
#include <io.h>

#include <cerrno>

#include "yvnbase/handles.h"

void FD_HANDLE::reset(int fd) {
  if (fd_ != -1) {
    int saved = errno;
    _close(fd_);
    errno = saved;
  }
  fd_ = fd;
}
