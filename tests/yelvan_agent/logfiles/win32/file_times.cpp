// Modification times on Windows: SetFileTime, in 100-nanosecond intervals since 1601.
#include "../file_times.h"

#include <windows.h>

#include "yvncommon/wide.h"

// Opens an existing file just long enough to replace its last-write time, and returns false if
// either the open or the change fails.
bool set_file_mtime_ns(const std::string& path, int64_t ns) {
  const HANDLE file = CreateFileW(utf8_to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // ns counts from 1970, which the constant moves to 1601: 250 ns adds 2 ticks and drops the last
  // 50 ns.
  const uint64_t ticks = static_cast<uint64_t>(ns / 100 + 116444736000000000);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool set = SetFileTime(file, nullptr, nullptr, &written);
  CloseHandle(file);
  return set;
}
