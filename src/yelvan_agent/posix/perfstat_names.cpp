// Names of performance counters by index on POSIX, which has no counter name table.
#include "yelvan_agent/perfstat.h"

#include "yvnlog/log.h"

std::string get_counter_name(unsigned index) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);
  yvn_log(LOG_LEVEL_ERROR, "PdhLookupPerfNameByIndex() failed: %s",
          "performance counter names are not available on this system");
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():FAIL", "get_counter_name");
  return "UnknownPerformanceCounter";
}
