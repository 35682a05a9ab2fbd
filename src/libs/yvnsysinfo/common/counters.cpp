// The items that read performance counters: system.cpu.num, system.cpu.util and system.cpu.load
// from the collector's CPU statistics, perf_counter by path and __UserPerfCounter by a configured
// name. What differs between systems is behind the counter source of yvnperfmon; the parameter
// rules here are the same everywhere.
#include <string_view>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"
#include "yvnperfstat/cpustat.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// The two CPU statistics items return this text as the item's message, while the two perf_counter
// items write it to the debug log only and fail without a message.
constexpr const char* COLLECTOR_NOT_STARTED = "Collector is not started!";
// A perf_counter path is kept in a buffer of this size.
constexpr size_t COUNTER_PARAM_MAX = 2048;
// The largest 32-bit signed value, so the interval that perf_counter_item casts to int keeps its
// value.
constexpr uint64_t INTERVAL_MAX = 2147483647;

// The seconds of history of "avg1", "avg5" and "avg15" (0: all of it), or -1.
int averaging_seconds(std::string_view mode) {
  // No mode means "avg1". Since "avg15" gives 0 and is valid, callers must test for a negative
  // result, not for zero.
  if (mode.empty() || mode == "avg1") return 60;
  if (mode == "avg5") return 300;
  if (mode == "avg15") return 0;
  return -1;
}

// Returns METRIC_FAIL itself, so that a caller can set the message and leave in one statement.
int collector_not_started(ITEM_RESULT& result) {
  result_set_message(&result, COLLECTOR_NOT_STARTED);
  return METRIC_FAIL;
}

int perf_counter_item(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  std::string counterpath(request_param_or_empty(request, 0));
  // The terminating zero counts towards the limit: a path of 2047 characters passes, one of 2048
  // fails.
  if (counterpath.empty() || counterpath.size() >= COUNTER_PARAM_MAX) return METRIC_FAIL;

  // Stays 1 when the second parameter is absent or empty.
  uint64_t interval = 1;
  const std::string_view interval_param = request_param_or_empty(request, 1);
  if (!interval_param.empty() && parse_uint_range(interval_param, interval_param.size(), &interval,
                                                  sizeof interval, 0, INTERVAL_MAX) != SUCCEED)
    return METRIC_FAIL;

  // The path is checked before the collector, so a bad path fails the same way whether or not the
  // collector runs.
  if (check_counter_path(counterpath) != SUCCEED) return METRIC_FAIL;
  // Intervals 0 and 1 work without the collector; from 2 up it has to be running.
  if (interval > 1 && perf_collector_started() != SUCCEED) {
    yvn_log(LOG_LEVEL_DEBUG, "%s", COLLECTOR_NOT_STARTED);
    return METRIC_FAIL;
  }
  double value = 0.0;
  if (get_perf_counter_value(counterpath, static_cast<int>(interval), &value) != SUCCEED)
    return METRIC_FAIL;
  result_set_float(&result, value);
  return METRIC_OK;
}

// Unlike perf_counter_item, this needs the collector for every request, because there is no
// interval that could do without it.
int user_perf_counter_item(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) != 1) return METRIC_FAIL;
  const std::string_view name = request_param_or_empty(request, 0);
  if (name.empty()) return METRIC_FAIL;
  if (perf_collector_started() != SUCCEED) {
    yvn_log(LOG_LEVEL_DEBUG, "%s", COLLECTOR_NOT_STARTED);
    return METRIC_FAIL;
  }
  double value = 0.0;
  if (get_named_perf_counter_value(std::string(name), &value) != SUCCEED) return METRIC_FAIL;
  result_set_float(&result, value);
  return METRIC_OK;
}

}  // namespace

int metric_system_cpu_num(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 1) return METRIC_FAIL;
  const std::string_view type = request_param_or_empty(request, 0);
  if (!type.empty() && type != "online") return METRIC_FAIL;
  const int count = system_processor_count();
  // Also keeps a negative count from turning into a huge unsigned number in the cast below.
  if (count <= 0) return METRIC_FAIL;
  result_set_uint(&result, static_cast<uint64_t>(count));
  return METRIC_OK;
}

int metric_system_cpu_util(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  // Checked before the parameters: while the collector is unavailable even a malformed request
  // gets its message. The failures further down leave no message.
  if (cpu_collector_available() != SUCCEED) return collector_not_started(result);
  if (request_param_count(request) > 3) return METRIC_FAIL;

  // -1 stands for all processors together; a number from 0 up selects one of them.
  int cpu = -1;
  const std::string_view cpu_param = request_param_or_empty(request, 0);
  if (!cpu_param.empty() && cpu_param != "all") {
    // Processors are those the collector was started with: one added later has no counter.
    const int count = cpu_collector_count();
    uint64_t number = 0;
    // With 4 processors 0 to 3 are accepted and 4 fails. The count must be tested first, as a
    // count of 0 would make the upper bound -1, which as uint64_t is the largest value there is.
    if (count <= 0 || parse_uint_range(cpu_param, cpu_param.size(), &number, sizeof number, 0,
                                       static_cast<uint64_t>(count - 1)) != SUCCEED)
      return METRIC_FAIL;
    cpu = static_cast<int>(number);
  }
  const std::string_view type = request_param_or_empty(request, 1);
  // "system" is the one type known here, and also what an empty parameter means.
  if (!type.empty() && type != "system") return METRIC_FAIL;
  const int seconds = averaging_seconds(request_param_or_empty(request, 2));
  if (seconds < 0) return METRIC_FAIL;

  double value = 0.0;
  if (get_cpu_time_average(cpu, seconds, &value) != SUCCEED) return METRIC_FAIL;
  result_set_float(&result, value);
  return METRIC_OK;
}

int metric_system_cpu_load(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (cpu_collector_available() != SUCCEED) return collector_not_started(result);
  if (request_param_count(request) > 2) return METRIC_FAIL;

  // 1 leaves the queue average as it is, for an empty parameter and for "all".
  int divisor = 1;
  const std::string_view cpu_param = request_param_or_empty(request, 0);
  if (cpu_param == "percpu") {
    // This is the system's processor count, not the collector's count that metric_system_cpu_util
    // checks against. Zero or less fails, so the division below has a positive divisor.
    divisor = system_processor_count();
    if (divisor <= 0) return METRIC_FAIL;
  } else if (!cpu_param.empty() && cpu_param != "all") {
    return METRIC_FAIL;
  }
  const int seconds = averaging_seconds(request_param_or_empty(request, 1));
  if (seconds < 0) return METRIC_FAIL;

  double value = 0.0;
  if (get_cpu_queue_average(seconds, &value) != SUCCEED) return METRIC_FAIL;
  // The division is done in double: an average of 6 on 4 processors gives 1.5.
  result_set_float(&result, value / divisor);
  return METRIC_OK;
}

int metric_perf_counter(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "PERF_COUNTER");
  // The work sits in a function of its own so that the closing log line is written whichever way
  // it returns.
  const int status = perf_counter_item(request, result);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "PERF_COUNTER");
  return status;
}

int metric_user_perf_counter(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "USER_PERF_COUNTER");
  const int status = user_perf_counter_item(request, result);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "USER_PERF_COUNTER");
  return status;
}
