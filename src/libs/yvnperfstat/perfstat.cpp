// Registry of the performance counters sampled by the collector thread. Every access to the list
// or to a counter's state holds "YVN_MUTEX_PERFSTAT"; functions ending in _locked expect it held.
#include "yvnperfstat/perfstat.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

namespace {

YVN_MUTEX perfstat_mutex = YVN_MUTEX_NULL;
PERF_HANDLE query = 0;  // 0: the registry is not started
int64_t next_retry = 0;
std::list<PERF_COUNTER> counters;

// The registry mutex for one scope.
class REGISTRY_LOCK {
 public:
  REGISTRY_LOCK() { mutex_lock(perfstat_mutex); }
  ~REGISTRY_LOCK() { mutex_unlock(perfstat_mutex); }
  REGISTRY_LOCK(const REGISTRY_LOCK&) = delete;
  REGISTRY_LOCK& operator=(const REGISTRY_LOCK&) = delete;
};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

PERF_COUNTER* find_counter_locked(const char* name, const std::string& counterpath, int interval) {
  for (PERF_COUNTER& counter : counters) {
    const bool same = name != nullptr ? counter.name && *counter.name == name
                                      : !counter.name && counter.counterpath == counterpath &&
                                            counter.interval == interval;
    if (same) return &counter;
  }
  return nullptr;
}

void deactivate_locked(PERF_COUNTER& counter) {
  yvn_log(LOG_LEVEL_DEBUG, "deactivate_perf_counter() counterpath:'%s'",
          counter.counterpath.c_str());
  counter.status = COUNTER_UNSUPPORTED;
  counter.sum = 0.0;
  counter.value_count = 0;
  counter.value_current = -1;
  counter.older_raw = 0;
  counter.failing = false;
}

void store_value_locked(PERF_COUNTER& counter, double value) {
  counter.value_current = (counter.value_current + 1) % counter.interval;
  counter.status = COUNTER_ACTIVE;
  double& slot = counter.value_array[static_cast<size_t>(counter.value_current)];
  if (counter.value_count == counter.interval) counter.sum -= slot;
  slot = value;
  counter.sum += value;
  if (counter.value_count < counter.interval) counter.value_count++;
  // Adding and taking away values for days lets rounding errors pile up in the running sum;
  // each time the ring has gone round once, the sum starts again from its values.
  if (counter.value_current == counter.interval - 1 && counter.value_count == counter.interval) {
    double exact = 0.0;
    for (double v : counter.value_array) exact += v;
    counter.sum = exact;
  }
}

int average_locked(const PERF_COUNTER& counter, int seconds, double* value) {
  if (counter.status != COUNTER_ACTIVE || counter.value_count == 0 || seconds < 0 ||
      counter.interval < seconds)
    return FAIL;
  if (seconds == 0) {
    *value = counter.sum / counter.value_count;
    return SUCCEED;
  }
  const int n = std::min(seconds, counter.value_count);
  double total = 0.0;
  int at = counter.value_current;
  for (int i = 0; i < n; i++) {
    total += counter.value_array[static_cast<size_t>(at)];
    at = at == 0 ? counter.interval - 1 : at - 1;
  }
  *value = total / n;
  return SUCCEED;
}

// One counter of a pass: read, compute, store.
void sample_locked(PERF_COUNTER& counter) {
  PERF_COUNTER_SOURCE& source = counter_source();
  PERF_RAW_COUNTER& slot = counter.raw_values[counter.older_raw];
  const PERF_STATUS read =
      get_raw_counter_value("collect_perfstat", counter.counterpath, counter.handle, &slot);
  if (read != 0) {
    // An instance that went away waits for the retry; any other failure is taken as passing.
    if (read == PERF_CSTATUS_NO_INSTANCE) deactivate_locked(counter);
    return;
  }
  counter.older_raw = 1 - counter.older_raw;
  const PERF_RAW_COUNTER& newer = counter.raw_values[1 - counter.older_raw];
  const PERF_RAW_COUNTER* older =
      counter.status > COUNTER_ADDED ? &counter.raw_values[counter.older_raw] : nullptr;

  double value = 0.0;
  PERF_STATUS value_status = 0;
  PERF_STATUS outcome = source.calculate(counter.handle, newer, older, &value, &value_status);
  if (outcome == 0 && value_status != PERF_CSTATUS_VALID_DATA &&
      value_status != PERF_CSTATUS_NEW_DATA)
    outcome = value_status;

  switch (outcome) {
    case 0:
      counter.failing = false;
      store_value_locked(counter, value);
      break;
    case PERF_CSTATUS_INVALID_DATA:
      counter.status = COUNTER_NEEDS_SECOND_SAMPLE;
      break;
    case PERF_CALC_NEGATIVE_DENOMINATOR:
      // Storing 0.0 would drag the averages down: the sample is left out.
      yvn_log(LOG_LEVEL_DEBUG, "%s() counterpath:'%s' negative denominator, sample skipped",
              "collect_perfstat", counter.counterpath.c_str());
      break;
    default:
      if (!counter.failing) {
        yvn_log(LOG_LEVEL_WARNING, "cannot calculate performance counter value \"%s\": %s",
                counter.counterpath.c_str(), pdh_error_text(outcome));
      }
      counter.failing = true;
      break;
  }
}

}  // namespace

int init_perf_collector(int threaded) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "init_perf_collector");
  if (threaded != 0 && mutex_create(&perfstat_mutex, "YVN_MUTEX_PERFSTAT") != SUCCEED) {
    yvn_error("cannot create mutex for performance counters");
    exit(1);
  }
  int result = FAIL;
  if (open_pdh_query("init_perf_collector", &query) == 0) {
    next_retry = now_seconds() + PERF_COUNTER_RETRY_SECONDS;
    result = SUCCEED;
  } else {
    query = 0;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "init_perf_collector", result_code_name(result));
  return result;
}

void uninit_perf_collector() {
  if (query == 0) return;
  PERF_COUNTER_SOURCE& source = counter_source();
  {
    REGISTRY_LOCK lock;
    for (PERF_COUNTER& counter : counters) {
      if (counter.handle != 0) source.remove_counter(counter.handle);
    }
    source.close_query(query);
    query = 0;
    counters.clear();
  }
  mutex_destroy(&perfstat_mutex);
}

int perf_collector_started() { return query != 0 ? SUCCEED : FAIL; }

const std::list<PERF_COUNTER>& perf_counter_list() { return counters; }

void set_perf_counter_retry_time(int64_t when) {
  REGISTRY_LOCK lock;
  next_retry = when;
}

PERF_COUNTER* add_perf_counter(const char* name, const char* counterpath, int interval) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() counter:'%s' interval:%d", "add_perf_counter", counterpath,
          interval);
  if (query == 0) {
    yvn_log(LOG_LEVEL_WARNING, "PerfCounter '%s' FAILED: collector is not started!", counterpath);
    return nullptr;
  }
  if (interval < PERF_COUNTER_INTERVAL_MIN || interval > PERF_COUNTER_INTERVAL_MAX) {
    yvn_log(LOG_LEVEL_WARNING, "PerfCounter '%s' FAILED: interval value out of range", counterpath);
    return nullptr;
  }

  PERF_COUNTER* result = nullptr;
  {
    REGISTRY_LOCK lock;
    if (PERF_COUNTER* existing = find_counter_locked(name, counterpath, interval)) {
      yvn_log(LOG_LEVEL_DEBUG, "%s() counter '%s' already exists", "add_perf_counter", counterpath);
      return existing;
    }
    PERF_COUNTER counter;
    if (name != nullptr) counter.name = name;
    counter.counterpath = counterpath;
    counter.interval = interval;
    counter.value_array.assign(static_cast<size_t>(interval), 0.0);
    const PERF_STATUS status = add_pdh_counter("add_perf_counter", &counter.status, query,
                                               counter.counterpath, &counter.handle);
    counters.push_front(std::move(counter));
    if (status == 0 || status == PERF_CSTATUS_NO_INSTANCE) {
      result = &counters.front();
    } else {
      yvn_log(LOG_LEVEL_WARNING, "cannot add performance counter \"%s\": invalid format",
              counterpath);
    }
  }

  if (name != nullptr) {
    const std::string key = yvn_format("__UserPerfCounter[%s]", name);
    register_alias(name, key.c_str());
  }
  return result;
}

void remove_perf_counter(PERF_COUNTER* counter) {
  if (counter == nullptr || query == 0) return;
  REGISTRY_LOCK lock;
  for (auto it = counters.begin(); it != counters.end(); ++it) {
    if (&*it != counter) continue;
    if (it->handle != 0) counter_source().remove_counter(it->handle);
    counters.erase(it);
    return;
  }
}

void collect_perfstat() {
  REGISTRY_LOCK lock;
  if (query == 0 || counters.empty()) return;
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "collect_perfstat");

  const int64_t now = now_seconds();
  if (now >= next_retry) {
    for (PERF_COUNTER& counter : counters) {
      if (counter.status != COUNTER_UNSUPPORTED) continue;
      add_pdh_counter("collect_perfstat", &counter.status, query, counter.counterpath,
                      &counter.handle);
    }
    next_retry = now + PERF_COUNTER_RETRY_SECONDS;
  }

  // A failed collection leaves every counter as it is: the next pass samples it again.
  if (const PERF_STATUS status = counter_source().collect(query); status != 0) {
    yvn_log(LOG_LEVEL_DEBUG, "%s() call to PdhCollectQueryData() failed: %s", "collect_perfstat",
            pdh_error_text(status));
    return;
  }
  for (PERF_COUNTER& counter : counters) {
    if (counter.status != COUNTER_UNSUPPORTED) sample_locked(counter);
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "collect_perfstat");
}

int compute_average_value(const PERF_COUNTER* counter, int seconds, double* value) {
  REGISTRY_LOCK lock;
  return average_locked(*counter, seconds, value);
}

int get_perf_counter_status(const PERF_COUNTER* counter) {
  REGISTRY_LOCK lock;
  return counter->status;
}

void deactivate_perf_counter(PERF_COUNTER* counter) {
  REGISTRY_LOCK lock;
  deactivate_locked(*counter);
}

int get_perf_counter_value(const std::string& counterpath, int interval, double* value) {
  if (interval > 1) {
    if (query == 0) return FAIL;
    PERF_COUNTER* counter = add_perf_counter(nullptr, counterpath.c_str(), interval);
    if (counter == nullptr) return FAIL;
    REGISTRY_LOCK lock;
    if (average_locked(*counter, 0, value) == SUCCEED) return SUCCEED;
  }
  // Until the collector has made the counter active, one reading answers.
  return calculate_counter_value("PERF_COUNTER", counterpath, value) == 0 ? SUCCEED : FAIL;
}

int get_named_perf_counter_value(const std::string& name, double* value) {
  std::string counterpath;
  {
    REGISTRY_LOCK lock;
    if (query == 0) return FAIL;
    const PERF_COUNTER* counter = find_counter_locked(name.c_str(), "", 0);
    if (counter == nullptr) return FAIL;
    if (average_locked(*counter, 0, value) == SUCCEED) return SUCCEED;
    counterpath = counter->counterpath;
  }
  return calculate_counter_value("USER_PERF_COUNTER", counterpath, value) == 0 ? SUCCEED : FAIL;
}
