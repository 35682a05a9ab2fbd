// Queries and counters by handle for the counter sources of our own.
#include "yvnperfmon/counter_table.h"

// Hands out handles for queries and counters, keeps both in maps, and leaves paths, readings and
// values to the subclass through find_path, read_counters and compute, which run with mutex_ held.
// A query is opened first and counters are added to it; collect then has the subclass fill their
// raw readings, get_raw_value copies one out, and calculate turns readings passed back by the
// caller into a value. Queries and counters share one handle sequence: if the first query is 1, a
// counter added next is 2, so no number names both.
PERF_STATUS TABLE_COUNTER_SOURCE::open_query(PERF_HANDLE* query) {
  std::lock_guard lock(mutex_);
  *query = next_handle_++;
  queries_[*query] = true;
  return 0;
}

PERF_STATUS TABLE_COUNTER_SOURCE::close_query(PERF_HANDLE query) {
  std::lock_guard lock(mutex_);
  if (queries_.erase(query) == 0) return PERF_INVALID_HANDLE;
  // Counters go with their query, so their handles answer PERF_INVALID_HANDLE from here on.
  std::erase_if(counters_, [query](const auto& entry) { return entry.second.query == query; });
  return 0;
}

PERF_STATUS TABLE_COUNTER_SOURCE::add_counter(PERF_HANDLE query, const std::string& path,
                                              PERF_HANDLE* counter) {
  std::lock_guard lock(mutex_);
  if (!queries_.contains(query)) return PERF_INVALID_HANDLE;
  int kind = 0;
  const PERF_STATUS status = find_path(path, &kind);
  // As the system's library does, a counter whose instance does not exist yet is added all the
  // same (its readings say the instance is missing until it exists) and the status tells so.
  if (status != 0 && status != PERF_CSTATUS_NO_INSTANCE) return status;
  *counter = next_handle_++;
  TABLE_COUNTER& added = counters_[*counter];
  added.query = query;
  added.path = path;
  added.kind = kind;
  return status;
}

PERF_STATUS TABLE_COUNTER_SOURCE::remove_counter(PERF_HANDLE counter) {
  std::lock_guard lock(mutex_);
  return counters_.erase(counter) != 0 ? 0 : PERF_INVALID_HANDLE;
}

size_t TABLE_COUNTER_SOURCE::counter_count() {
  std::lock_guard lock(mutex_);
  return counters_.size();
}

PERF_STATUS TABLE_COUNTER_SOURCE::validate_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  int kind = 0;
  return find_path(path, &kind);
}

PERF_STATUS TABLE_COUNTER_SOURCE::collect(PERF_HANDLE query) {
  std::lock_guard lock(mutex_);
  if (!queries_.contains(query)) return PERF_INVALID_HANDLE;
  // The pointers stay good during read_counters because map nodes do not move and the held mutex
  // keeps other threads from erasing them.
  std::vector<TABLE_COUNTER*> in_query;
  for (auto& [handle, counter] : counters_) {
    if (counter.query == query) in_query.push_back(&counter);
  }
  if (in_query.empty()) return PERF_NO_DATA;
  return read_counters(in_query);
}

PERF_STATUS TABLE_COUNTER_SOURCE::get_raw_value(PERF_HANDLE counter, PERF_RAW_COUNTER* raw) {
  std::lock_guard lock(mutex_);
  auto found = counters_.find(counter);
  if (found == counters_.end()) return PERF_INVALID_HANDLE;
  // Before the first collection the call itself succeeds and the reading carries the error, so a
  // caller has to check raw->status as well.
  if (!found->second.has_raw) {
    *raw = PERF_RAW_COUNTER();
    raw->status = PERF_CSTATUS_INVALID_DATA;
    return 0;
  }
  *raw = found->second.raw;
  return 0;
}

PERF_STATUS TABLE_COUNTER_SOURCE::calculate(PERF_HANDLE counter, const PERF_RAW_COUNTER& newer,
                                            const PERF_RAW_COUNTER* older, double* value,
                                            PERF_STATUS* value_status) {
  std::lock_guard lock(mutex_);
  auto found = counters_.find(counter);
  if (found == counters_.end()) return PERF_INVALID_HANDLE;
  // The handle just selects the counter passed to compute; the readings are the caller's, not the
  // stored raw.
  return compute(found->second, newer, older, value, value_status);
}

PERF_STATUS TABLE_COUNTER_SOURCE::make_path(const COUNTER_PATH_ELEMENTS& elements,
                                            std::string* path) {
  *path = counter_path_text(elements);
  return 0;
}
