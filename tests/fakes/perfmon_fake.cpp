// The in-memory counter source of tests and benchmarks.
#include "fakes/perfmon_fake.h"

#include <algorithm>

// Scripts are only ever appended, so the kind find_path hands out (index + 1) stays good. A path
// defined twice is found by its first script.
void FAKE_COUNTER_SOURCE::define(const std::string& path, bool rate, std::vector<double> values) {
  std::lock_guard lock(mutex_);
  SCRIPT script;
  script.rate = rate;
  script.values = std::move(values);
  scripts_.emplace_back(path, std::move(script));
}

// The path must be defined first: an unknown one changes nothing, here as in fail_reading and
// fail_calculation. With `from` 3 and `until` 5, collections 3 and 4 see the instance.
void FAKE_COUNTER_SOURCE::exists_between(const std::string& path, int from, int until) {
  std::lock_guard lock(mutex_);
  for (auto& [known, script] : scripts_) {
    if (known == path) {
      script.from = from;
      script.until = until;
    }
  }
}

void FAKE_COUNTER_SOURCE::fail_collection(int collection, PERF_STATUS status) {
  std::lock_guard lock(mutex_);
  collection_failures_[collection] = status;
}

void FAKE_COUNTER_SOURCE::fail_reading(const std::string& path, int collection,
                                       PERF_STATUS status) {
  std::lock_guard lock(mutex_);
  for (auto& [known, script] : scripts_) {
    if (known == path) script.reading_failures[collection] = status;
  }
}

void FAKE_COUNTER_SOURCE::fail_calculation(const std::string& path, int collection,
                                           PERF_STATUS status) {
  std::lock_guard lock(mutex_);
  for (auto& [known, script] : scripts_) {
    if (known == path) script.calculation_failures[collection] = status;
  }
}

void FAKE_COUNTER_SOURCE::fail_open(PERF_STATUS status) {
  std::lock_guard lock(mutex_);
  open_failure_ = status;
}

void FAKE_COUNTER_SOURCE::set_name(unsigned index, std::string name) {
  std::lock_guard lock(mutex_);
  names_[index] = std::move(name);
}

int FAKE_COUNTER_SOURCE::collections() {
  std::lock_guard lock(mutex_);
  return collections_;
}

PERF_STATUS FAKE_COUNTER_SOURCE::open_query(PERF_HANDLE* query) {
  {
    std::lock_guard lock(mutex_);
    if (open_failure_ != 0) return open_failure_;
  }
  return TABLE_COUNTER_SOURCE::open_query(query);
}

PERF_STATUS FAKE_COUNTER_SOURCE::lookup_name(unsigned index, std::string* name) {
  std::lock_guard lock(mutex_);
  auto found = names_.find(index);
  if (found == names_.end()) return PERF_INVALID_ARGUMENT;
  *name = found->second;
  return 0;
}

bool FAKE_COUNTER_SOURCE::exists_now(const SCRIPT& script) const {
  // A path is looked at between collections: it exists when the next collection would see it.
  const int next = collections_ + 1;
  // After 2 collections `next` is 3, so a counter with `from` 3 already exists; with `until` 5 it
  // is gone once 4 have been made.
  return next >= script.from && (script.until == 0 || next < script.until);
}

// The kind is set even when the instance does not exist now, so that a counter added early can
// find its script in later collections. An undefined path leaves it untouched.
PERF_STATUS FAKE_COUNTER_SOURCE::find_path(const std::string& path, int* kind) {
  for (size_t i = 0; i < scripts_.size(); i++) {
    if (scripts_[i].first != path) continue;
    *kind = static_cast<int>(i) + 1;
    return exists_now(scripts_[i].second) ? 0 : PERF_CSTATUS_NO_INSTANCE;
  }
  return PERF_CSTATUS_NO_OBJECT;
}

PERF_STATUS FAKE_COUNTER_SOURCE::read_counters(const std::vector<TABLE_COUNTER*>& counters) {
  // Failed collections count too, so the numbering goes on past them. They return before the loop,
  // and the counters keep their previous readings.
  const int collection = ++collections_;
  if (auto failure = collection_failures_.find(collection); failure != collection_failures_.end())
    return failure->second;
  for (TABLE_COUNTER* counter : counters) {
    const SCRIPT& script = scripts_[static_cast<size_t>(counter->kind - 1)].second;
    counter->has_raw = true;
    counter->raw = PERF_RAW_COUNTER();
    counter->raw.first_value = collection;
    counter->raw.timestamp = collection * 10000000LL;
    // A missing instance wins over a failure set for the same reading.
    if (collection < script.from || (script.until != 0 && collection >= script.until)) {
      counter->raw.status = PERF_CSTATUS_NO_INSTANCE;
    } else if (auto failure = script.reading_failures.find(collection);
               failure != script.reading_failures.end()) {
      counter->raw.status = failure->second;
    }
  }
  return 0;
}

// Goes by the collection number that read_counters stored in the newer reading, not by
// collections_, so a reading gives the same value however many collections followed. The older one
// is only checked for presence.
PERF_STATUS FAKE_COUNTER_SOURCE::compute(const TABLE_COUNTER& counter,
                                         const PERF_RAW_COUNTER& newer,
                                         const PERF_RAW_COUNTER* older, double* value,
                                         PERF_STATUS* value_status) {
  const SCRIPT& script = scripts_[static_cast<size_t>(counter.kind - 1)].second;
  const int collection = static_cast<int>(newer.first_value);
  *value_status = PERF_CSTATUS_VALID_DATA;
  if (auto failure = script.calculation_failures.find(collection);
      failure != script.calculation_failures.end())
    return failure->second;
  // The call itself succeeds; the lack shows in value_status, and `value` is left as it was.
  if (script.rate && older == nullptr) {
    *value_status = PERF_CSTATUS_INVALID_DATA;
    return 0;
  }
  // Must come before the lookup below, where size() - 1 would wrap on an empty script.
  if (script.values.empty()) {
    *value = 0.0;
    return 0;
  }
  // With values {10, 20}, collection 1 gives 10, while 2 and 5 both give 20. Numbers below 1 count
  // as 1: a negative index would turn huge as size_t and pick the last value.
  const size_t at =
      std::min(static_cast<size_t>(std::max(collection, 1) - 1), script.values.size() - 1);
  *value = script.values[at];
  return 0;
}
