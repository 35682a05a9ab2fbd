// Open descriptors of the test process, counted in /proc/self/fd.
#include "../open_handles.h"
#include "yvnbase/posix/dir_handle.h"

int open_handle_count() {
  const DIR_HANDLE dir(opendir("/proc/self/fd"));
  if (!dir) return -1;
  int count = 0;
  while (readdir(dir.get()) != nullptr) count++;
  return count;
}
