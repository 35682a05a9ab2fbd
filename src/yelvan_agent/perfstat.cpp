// Registry of the performance counters that the collector thread samples once a second.
// Adding to and freeing the list hold "YVN_MUTEX_PERFSTAT" when the agent runs its threads.
#include "yelvan_agent/perfstat.h"

#include <algorithm>
#include <cstdlib>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

static bool collector_started = false;
static YVN_MUTEX perfstat_mutex = YVN_MUTEX_NULL;
static std::list<PERF_COUNTER> counters;

int init_perf_collector(int threaded) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "init_perf_collector");
  if (threaded != 0 && mutex_create(&perfstat_mutex, "YVN_MUTEX_PERFSTAT") != SUCCEED) {
    yvn_error("cannot create mutex for performance counters");
    exit(1);
  }
  collector_started = true;
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "init_perf_collector", result_code_name(SUCCEED));
  return SUCCEED;
}

void uninit_perf_collector() {
  if (!collector_started) return;
  mutex_lock(perfstat_mutex);
  counters.clear();
  mutex_unlock(perfstat_mutex);
  mutex_destroy(&perfstat_mutex);
  collector_started = false;
}

int perf_collector_started() { return collector_started ? SUCCEED : FAIL; }

const std::list<PERF_COUNTER>& perf_counter_list() { return counters; }

PERF_COUNTER* add_perf_counter(const char* name, const char* counterpath, int interval) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() counter:'%s' interval:%d", "add_perf_counter", counterpath,
          interval);
  if (!collector_started) {
    yvn_log(LOG_LEVEL_WARNING, "PerfCounter '%s' FAILED: collector is not started!", counterpath);
    return nullptr;
  }
  if (interval < PERF_COUNTER_INTERVAL_MIN || interval > PERF_COUNTER_INTERVAL_MAX) {
    yvn_log(LOG_LEVEL_WARNING, "PerfCounter '%s' FAILED: interval value out of range", counterpath);
    return nullptr;
  }

  for (PERF_COUNTER& counter : counters) {
    const bool same = name != nullptr ? counter.name && *counter.name == name
                                      : !counter.name && counter.counterpath == counterpath &&
                                            counter.interval == interval;
    if (same) {
      yvn_log(LOG_LEVEL_DEBUG, "%s() counter '%s' already exists", "add_perf_counter", counterpath);
      return &counter;
    }
  }

  PERF_COUNTER counter;
  if (name != nullptr) counter.name = name;
  counter.counterpath = counterpath;
  counter.interval = interval;
  counter.value_array.assign(static_cast<size_t>(interval), 0.0);
  // Until the collector samples, a counter waits unsupported like one whose instance is missing.
  counter.status = COUNTER_UNSUPPORTED;

  mutex_lock(perfstat_mutex);
  counters.push_front(std::move(counter));
  PERF_COUNTER* added = &counters.front();
  mutex_unlock(perfstat_mutex);

  if (name != nullptr) {
    const std::string key = yvn_format("__UserPerfCounter[%s]", name);
    register_alias(name, key.c_str());
  }
  return added;
}

int parse_counter_path(std::string_view path, COUNTER_PATH_ELEMENTS* elements) {
  COUNTER_PATH_ELEMENTS parts;
  if (path.starts_with("\\\\")) {
    const size_t end = path.find('\\', 2);
    if (end == std::string_view::npos || end == 2) return FAIL;
    parts.machine = std::string(path.substr(2, end - 2));
    path.remove_prefix(end);
  }
  if (!path.starts_with('\\')) return FAIL;
  path.remove_prefix(1);

  // The counter is what follows the last backslash; counter names may hold '(' and '/'.
  const size_t last = path.rfind('\\');
  if (last == std::string_view::npos || last + 1 == path.size()) return FAIL;
  parts.counter = std::string(path.substr(last + 1));
  std::string_view object = path.substr(0, last);

  const size_t open = object.find('(');
  if (open != std::string_view::npos) {
    if (!object.ends_with(')')) return FAIL;
    parts.instance = std::string(object.substr(open + 1, object.size() - open - 2));
    object = object.substr(0, open);
  }
  if (object.empty() || object.find_first_of("\\()") != std::string_view::npos) return FAIL;
  parts.object = std::string(object);
  *elements = std::move(parts);
  return SUCCEED;
}

std::string make_counter_path(const COUNTER_PATH_ELEMENTS& elements) {
  std::string path;
  if (!elements.machine.empty()) path += "\\\\" + elements.machine;
  path += "\\" + elements.object;
  if (elements.instance) path += "(" + *elements.instance + ")";
  path += "\\" + elements.counter;
  return path;
}

static bool is_all_digits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int check_counter_path(std::string& counterpath) {
  COUNTER_PATH_ELEMENTS elements;
  if (parse_counter_path(counterpath, &elements) != SUCCEED) {
    yvn_log(LOG_LEVEL_ERROR, "cannot parse counter path '%s': %s", counterpath.c_str(),
            "not of the form \\object[(instance)]\\counter");
    return FAIL;
  }
  const bool object_number = is_all_digits(elements.object);
  const bool counter_number = is_all_digits(elements.counter);
  if (!object_number && !counter_number) return SUCCEED;

  if (object_number)
    elements.object = get_counter_name(std::strtoul(elements.object.c_str(), nullptr, 10));
  if (counter_number)
    elements.counter = get_counter_name(std::strtoul(elements.counter.c_str(), nullptr, 10));

  std::string converted = make_counter_path(elements);
  if (converted.size() >= PERF_COUNTER_PATH_MAX) {
    yvn_log(LOG_LEVEL_ERROR, "%s(): cannot make counterpath '%s': %s", "check_counter_path",
            counterpath.c_str(), "the path is too long");
    return FAIL;
  }
  counterpath = std::move(converted);
  yvn_log(LOG_LEVEL_DEBUG, "counter path converted to '%s'", counterpath.c_str());
  return SUCCEED;
}
