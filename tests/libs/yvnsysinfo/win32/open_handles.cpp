// Open handles of the test process, as the system counts them.
#include <windows.h>

#include "../open_handles.h"

int open_handle_count() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
  return static_cast<int>(count);
}
