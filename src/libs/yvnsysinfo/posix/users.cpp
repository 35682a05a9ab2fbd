// system.users.num on Linux: the login sessions the user accounting database holds.
#include <utmpx.h>

#include <mutex>

#include "yvnsysinfo/metric_tables.h"

int metric_system_users_num(const ITEM_REQUEST&, ITEM_RESULT& result) {
  // The database is read through one position shared by the whole process.
  static std::mutex utmp_mutex;
  std::lock_guard lock(utmp_mutex);
  uint64_t sessions = 0;
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type == USER_PROCESS) sessions++;
  }
  endutxent();
  result_set_uint(&result, sessions);
  return METRIC_OK;
}
