// system.users.num on Windows: the performance counter of logged-on users.
#include "yvncommon/str.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// The performance counters behind system.users.num, by index.
constexpr int USERS_OBJECT_INDEX = 2176;
constexpr int USERS_COUNTER_INDEX = 2178;

}  // namespace

int metric_system_users_num(const ITEM_REQUEST&, ITEM_RESULT& result) {
  ITEM_REQUEST counter;
  counter.key_name = "perf_counter";
  push_request_param(&counter, yvn_format("\\%d\\%d", USERS_OBJECT_INDEX, USERS_COUNTER_INDEX));
  return metric_perf_counter(counter, result);
}
