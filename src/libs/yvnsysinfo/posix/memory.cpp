// Memory and swap figures on Linux, from /proc/meminfo.
#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/posix/host_files.h"

// Both readers take a fresh snapshot of /proc/meminfo and pass it to the same parser; when the
// file cannot be read they return FAIL with the outputs untouched.
int read_memory_figures(MEMORY_FIGURES* figures) {
  std::optional<std::string> text = read_proc_text("/proc/meminfo");
  if (!text) return FAIL;
  return parse_proc_meminfo(*text, figures, nullptr);
}

int read_cached_memory(uint64_t* bytes) {
  std::optional<std::string> text = read_proc_text("/proc/meminfo");
  if (!text) return FAIL;
  MEMORY_FIGURES figures;
  return parse_proc_meminfo(*text, &figures, bytes);
}
