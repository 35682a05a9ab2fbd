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
int request_counters = 0;         // counters that items have added (perf_counter with an interval)
bool request_limit_told = false;  // the warning that the limit is reached has been logged

// The registry mutex for one scope.
class REGISTRY_LOCK {
 public:
  REGISTRY_LOCK() { mutex_lock(perfstat_mutex); }
  ~REGISTRY_LOCK() { mutex_unlock(perfstat_mutex); }
  REGISTRY_LOCK(const REGISTRY_LOCK&) = delete;
  REGISTRY_LOCK& operator=(const REGISTRY_LOCK&) = delete;
};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The name of a PerfCounter line as an item key.
void register_user_alias(const char* name) {
  const std::string key = yvn_format("__UserPerfCounter[%s]", name);
  register_alias(name, key.c_str());
}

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

// One counter of a pass: read, compute, store. A counter that cannot be read or computed is
// deactivated: its averages are not answered until it is sampled again after the retry (or after
// an item has read it once, see mark_read_locked).
void sample_locked(PERF_COUNTER& counter) {
  PERF_COUNTER_SOURCE& source = counter_source();
  PERF_RAW_COUNTER& slot = counter.raw_values[counter.older_raw];
  if (get_raw_counter_value("collect_perfstat", counter.counterpath, counter.handle, &slot) != 0) {
    deactivate_locked(counter);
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
      store_value_locked(counter, value);
      break;
    case PERF_CSTATUS_INVALID_DATA:
      counter.status = COUNTER_NEEDS_SECOND_SAMPLE;
      break;
    case PERF_CALC_NEGATIVE_DENOMINATOR:
      // Readings that went backwards (a counter reset, a processor taken offline) give no rate;
      // storing 0.0 for them would drag every average down, so the sample is left out.
      yvn_log(LOG_LEVEL_DEBUG, "%s() counterpath:'%s' negative denominator, sample skipped",
              "collect_perfstat", counter.counterpath.c_str());
      break;
    default:
      yvn_log(LOG_LEVEL_WARNING, "cannot calculate performance counter value \"%s\": %s",
              counter.counterpath.c_str(), pdh_error_text(outcome));
      deactivate_locked(counter);
      break;
  }
}

// An item has just read the registered counter once with success: one that was waiting for the
// retry (its instance had not existed, or its readings had failed) is sampled from the next pass
// on, put back into the query first if it had left it.
void mark_read_locked(PERF_COUNTER& counter, const char* caller) {
  if (counter.status != COUNTER_UNSUPPORTED) return;
  if (counter.handle == 0)
    add_pdh_counter(caller, &counter.status, query, counter.counterpath, &counter.handle);
  else
    counter.status = COUNTER_ADDED;
}

// add_perf_counter, and for items (`by_request`) within the limit on the counters they add.
PERF_COUNTER* add_counter(const char* name, const char* counterpath, int interval,
                          bool by_request) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() counter:'%s' interval:%d", "add_perf_counter", counterpath,
          interval);
  if (query == 0) {
    yvn_log(LOG_LEVEL_WARNING, "PerfCounter '%s' FAILED: collector is not started!", counterpath);
    // A named counter still gets its alias, so that its name answers like the other counter
    // items of an agent whose collector could not start.
    if (name != nullptr) register_user_alias(name);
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
    if (by_request && request_counters >= PERF_COUNTER_REQUEST_MAX) {
      // Said once at warning level: a server asking for ever new paths would fill the log.
      yvn_log(request_limit_told ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING,
              "cannot add performance counter \"%s\": items have added %d counters already",
              counterpath, PERF_COUNTER_REQUEST_MAX);
      request_limit_told = true;
      return nullptr;
    }
    PERF_COUNTER counter;
    if (name != nullptr) counter.name = name;
    counter.counterpath = counterpath;
    counter.interval = interval;
    const PERF_STATUS status = add_pdh_counter("add_perf_counter", &counter.status, query,
                                               counter.counterpath, &counter.handle);
    // Only a counter whose instance does not exist yet is kept for the retry; any other failure
    // will not mend itself, and keeping those would let requests for bad paths grow the registry
    // without end.
    if (status == 0 || status == PERF_CSTATUS_NO_INSTANCE) {
      counter.value_array.assign(static_cast<size_t>(interval), 0.0);
      counters.push_front(std::move(counter));
      result = &counters.front();
      if (by_request) request_counters++;
    } else {
      yvn_log(LOG_LEVEL_WARNING, "cannot add performance counter \"%s\": invalid format",
              counterpath);
    }
  }

  if (name != nullptr) register_user_alias(name);
  return result;
}

}  // namespace

int init_perf_collector(int threaded) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "init_perf_collector");
  if (threaded != 0 && mutex_create(&perfstat_mutex, "YVN_MUTEX_PERFSTAT") != SUCCEED) {
    yvn_error("cannot create mutex for performance counters");
    exit(1);
  }
  int result = FAIL;
  request_counters = 0;
  request_limit_told = false;
  if (open_pdh_query("init_perf_collector", &query) == 0) {
    next_retry = now_seconds() + PERF_COUNTER_RETRY_SECONDS;
    result = SUCCEED;
  } else {
    // Not started: nothing will take the lock.
    query = 0;
    mutex_destroy(&perfstat_mutex);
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
  return add_counter(name, counterpath, interval, false);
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

  // Without a collection no counter has a reading: their averages would stand still at the
  // values from before, so every counter is deactivated until it is sampled again.
  if (const PERF_STATUS status = counter_source().collect(query); status != 0) {
    for (PERF_COUNTER& counter : counters) {
      if (counter.status != COUNTER_UNSUPPORTED) deactivate_locked(counter);
    }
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
  PERF_COUNTER* counter = nullptr;
  if (interval > 1) {
    if (query == 0) return FAIL;
    counter = add_counter(nullptr, counterpath.c_str(), interval, true);
    if (counter == nullptr) return FAIL;
    REGISTRY_LOCK lock;
    if (average_locked(*counter, 0, value) == SUCCEED) return SUCCEED;
  }
  // Until the collector has made the counter active, one reading answers.
  if (calculate_counter_value("PERF_COUNTER", counterpath, value) != 0) return FAIL;
  if (counter != nullptr) {
    REGISTRY_LOCK lock;
    mark_read_locked(*counter, "PERF_COUNTER");
  }
  return SUCCEED;
}

int get_named_perf_counter_value(const std::string& name, double* value) {
  PERF_COUNTER* counter = nullptr;
  std::string counterpath;
  {
    REGISTRY_LOCK lock;
    if (query == 0) return FAIL;
    counter = find_counter_locked(name.c_str(), "", 0);
    if (counter == nullptr) return FAIL;
    if (average_locked(*counter, 0, value) == SUCCEED) return SUCCEED;
    counterpath = counter->counterpath;
  }
  if (calculate_counter_value("USER_PERF_COUNTER", counterpath, value) != 0) return FAIL;
  REGISTRY_LOCK lock;
  mark_read_locked(*counter, "USER_PERF_COUNTER");
  return SUCCEED;
}
