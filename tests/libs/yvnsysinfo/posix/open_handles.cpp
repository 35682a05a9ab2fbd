// Open descriptors of the test process, counted in /proc/self/fd.
#include <dirent.h>

#include "../open_handles.h"

int open_handle_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}
