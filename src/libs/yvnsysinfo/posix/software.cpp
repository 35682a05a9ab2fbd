// The OS name, architecture and up time on Linux: uname and /proc/uptime.
#include <sys/utsname.h>

#include <cstdlib>

#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/common/software.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/posix/host_files.h"

// Each handler asks the system afresh on every call and keeps nothing between calls, so parallel
// calls share no state here. A source that fails gives METRIC_FAIL; the message the uname handler
// adds is replaced when evaluate_item reports the failure.
int metric_system_uname(const ITEM_REQUEST&, ITEM_RESULT& result) {
  struct utsname name;
  if (uname(&name) != 0) {
    result_set_message(&result, "Cannot retrieve system version.");
    return METRIC_FAIL;
  }
  result_set_string(&result, std::string(name.sysname) + " " + name.nodename + " " + name.release +
                                 " " + name.version + " " + name.machine);
  return METRIC_OK;
}

int metric_system_sw_arch(const ITEM_REQUEST&, ITEM_RESULT& result) {
  struct utsname name;
  if (uname(&name) != 0) return METRIC_FAIL;
  const char* arch = arch_name_of_machine(name.machine);
  if (arch == nullptr) return METRIC_FAIL;
  result_set_string(&result, arch);
  return METRIC_OK;
}

int metric_system_uptime(const ITEM_REQUEST&, ITEM_RESULT& result) {
  std::optional<std::string> text = read_proc_text("/proc/uptime");
  if (!text) return METRIC_FAIL;
  char* end = nullptr;
  const double seconds = std::strtod(text->c_str(), &end);
  // strtod leaves end at the start when it read no number. It stops at the first blank, so
  // "12345.67 54321.00" gives 12345.67, reported as 12345.
  if (end == text->c_str() || seconds < 0) return METRIC_FAIL;
  result_set_uint(&result, static_cast<uint64_t>(seconds));
  return METRIC_OK;
}
