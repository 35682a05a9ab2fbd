// Closing a descriptor of the C runtime.
#include <io.h>

#include <cerrno>

#include "yvnbase/handles.h"

void FD_TRAITS::release(int fd) {
  const int saved = errno;
  _close(fd);
  errno = saved;
}
