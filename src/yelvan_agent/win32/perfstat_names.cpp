// Names of performance counters by index, from the system's counter name table. Each thread
// keeps the names it has looked up (the list only grows), so no lock is needed.
#include <windows.h>
// After windows.h, which it builds on.
#include <pdh.h>

#include <utility>
#include <vector>

#include "yelvan_agent/perfstat.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"

constexpr DWORD COUNTER_NAME_MAX = 1024;

std::string get_counter_name(unsigned index) {
  thread_local std::vector<std::pair<unsigned, std::string>> cache;

  yvn_log(LOG_LEVEL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);
  for (const auto& [known, name] : cache) {
    if (known == index) {
      yvn_log(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
      return name;
    }
  }

  wchar_t name[COUNTER_NAME_MAX];
  DWORD size = COUNTER_NAME_MAX;
  const PDH_STATUS status = PdhLookupPerfNameByIndexW(nullptr, index, name, &size);
  if (status != ERROR_SUCCESS) {
    yvn_log(LOG_LEVEL_ERROR, "PdhLookupPerfNameByIndex() failed: %s",
            module_error_text(static_cast<unsigned long>(status), "PDH.DLL"));
    yvn_log(LOG_LEVEL_DEBUG, "End of %s():FAIL", "get_counter_name");
    return "UnknownPerformanceCounter";
  }
  cache.emplace_back(index, wide_to_utf8(name));
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
  return cache.back().second;
}
