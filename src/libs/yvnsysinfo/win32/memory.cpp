// Memory and page-file figures on Windows: GlobalMemoryStatusEx (GlobalMemoryStatus where the
// system lacks it) and GetPerformanceInfo for the system cache.
#include <windows.h>

#include "yvncommon/common.h"
#include "yvnexec/win32/optional_symbols.h"
#include "yvnsysinfo/common/host.h"

// Fills in memory figures in bytes, choosing the calls by what the system offers. The optional
// functions are pointers that may be null, so each is tested before use: physical and page-file
// figures then fall back to the older call, while the cache size has no substitute and is reported
// as unavailable.
int read_memory_figures(MEMORY_FIGURES* figures) {
  if (yvn_GlobalMemoryStatusEx != nullptr) {
    MEMORYSTATUSEX status;
    // Windows reads this length to check the structure, so it must be set before the call.
    status.dwLength = sizeof status;  // 64 bytes
    if (!yvn_GlobalMemoryStatusEx(&status)) return FAIL;
    figures->total = status.ullTotalPhys;
    figures->available = status.ullAvailPhys;
    figures->swap_total = status.ullTotalPageFile;
    figures->swap_free = status.ullAvailPageFile;
    return SUCCEED;
  }
  MEMORYSTATUS status;
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  figures->total = status.dwTotalPhys;
  figures->available = status.dwAvailPhys;
  figures->swap_total = status.dwTotalPageFile;
  figures->swap_free = status.dwAvailPageFile;
  return SUCCEED;
}

int read_cached_memory(uint64_t* bytes) {
  if (yvn_GetPerformanceInfo == nullptr) return HOST_UNAVAILABLE;
  PERFORMANCE_INFORMATION info;
  // The cache is counted in pages: 1000 pages of 4096 bytes give 4096000. Both factors are widened
  // first so that a 32-bit product cannot overflow.
  if (!yvn_GetPerformanceInfo(&info, sizeof info)) return FAIL;
  *bytes = static_cast<uint64_t>(info.SystemCache) * static_cast<uint64_t>(info.PageSize);
  return SUCCEED;
}
