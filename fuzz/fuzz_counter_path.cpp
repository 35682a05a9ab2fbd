// Fuzzer of the counter path parser and check (paths from PerfCounter lines and perf_counter
// items) and of the /proc/stat and /proc/loadavg parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yvncommon/common.h"
#include "yvnperfmon/perfmon.h"
#include "yvnperfmon/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  COUNTER_PATH_ELEMENTS elements;
  if (parse_counter_path(input, &elements) == SUCCEED) {
    // What was parsed prints back as the same text.
    if (counter_path_text(elements) != input) __builtin_trap();
  }
  std::string path(input);
  (void)check_counter_path(path);
  (void)parse_proc_stat(input);
  (void)parse_loadavg_running(input);
  return 0;
}
