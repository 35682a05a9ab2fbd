// Registry of the performance counters that the collector thread samples once a second into
// per-counter histories, so that averages over up to 900 seconds are answered at once.
// Locking: the mutex "YVN_MUTEX_PERFSTAT" (created when the agent runs its threads) guards the
// list and every counter's state, raw readings and history; a counter's name, path and interval
// never change once it is registered. Counters stay at their address until removed, and only the
// collector's CPU counters are removed while the agent runs (after the item threads have ended).
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "yvnperfmon/perfmon.h"

constexpr int PERF_COUNTER_INTERVAL_MIN = 1;
constexpr int PERF_COUNTER_INTERVAL_MAX = 900;
// How long counters that could not be added wait before they are tried again.
constexpr int PERF_COUNTER_RETRY_SECONDS = 600;
// The most counters that items (perf_counter with an interval) may add; they stay registered
// while the agent runs, so this bounds what requests can make the agent keep.
constexpr int PERF_COUNTER_REQUEST_MAX = 1000;

struct PERF_COUNTER {
  std::optional<std::string> name;  // from a PerfCounter line; none for the others
  std::string counterpath;          // UTF-8
  int interval = 0;                 // seconds of history, 1 to 900
  // Guarded by the registry mutex.
  int status = COUNTER_UNSUPPORTED;
  PERF_HANDLE handle = 0;  // in the registry's query
  PERF_RAW_COUNTER raw_values[2];
  int older_raw = 0;                // the slot the next reading overwrites
  std::vector<double> value_array;  // ring of `interval` values
  int value_current = -1;           // newest value in the ring, -1 when empty
  int value_count = 0;
  double sum = 0.0;
};

// Starts the registry by opening its query; `threaded` 1 when the agent runs its threads (creates
// the mutex, exit status 1 when it cannot), 0 in the one-shot print and test modes. SUCCEED, or
// FAIL when the query cannot be opened: the registry is then not started, and the agent runs
// without it.
int init_perf_collector(int threaded);
// Takes every counter out of the query, closes it, frees the counters and the mutex. Does nothing
// when not started. Only once no other thread uses the registry.
void uninit_perf_collector();
// SUCCEED when the registry is started, else FAIL.
int perf_collector_started();

// The counter named `name` (or, without a name, the one with the same path and interval), or a
// new one put at the head of the registry, looked up and added in one hold of the mutex. A new
// counter whose instance does not exist yet is registered as COUNTER_UNSUPPORTED and waits for
// the retry; one that cannot be added for any other reason is not registered, and nullptr is
// returned with the warning "cannot add performance counter \"%s\": invalid format". A named
// counter gets the alias `name` for the key "__UserPerfCounter[<name>]", also when it cannot be
// added and when the registry is not started. nullptr with a warning when the registry is not
// started or the interval is outside 1..900. The counter belongs to the registry.
PERF_COUNTER* add_perf_counter(const char* name, const char* counterpath, int interval);
// Unlinks the counter, takes it out of the query and frees it. nullptr: nothing.
void remove_perf_counter(PERF_COUNTER* counter);

// One sampling pass over every counter (the collector thread, once a second). A counter whose
// reading or calculation fails is deactivated (COUNTER_UNSUPPORTED, history emptied), and so is
// every counter when the collection itself fails; deactivated counters wait for the retry every
// 600 s. A calculation that reports a negative denominator leaves that sample out and changes
// nothing else.
void collect_perfstat();

// SUCCEED with the average of the newest `seconds` values (0: the whole history) in *value; FAIL
// when the counter is not COUNTER_ACTIVE or holds fewer than `seconds` of history. Takes the mutex.
int compute_average_value(const PERF_COUNTER* counter, int seconds, double* value);
// The counter's state, read under the mutex.
int get_perf_counter_status(const PERF_COUNTER* counter);
// Back to COUNTER_UNSUPPORTED with an empty history; the handle stays in the query. Takes the
// mutex.
void deactivate_perf_counter(PERF_COUNTER* counter);

// The entry point for items that read a counter by path (perf_counter and the items built on
// it), with `counterpath` already through check_counter_path. An interval of 1 or less reads the
// counter once; a longer one answers the average of the registered counter of that path and
// interval once the collector has made it active, and until then (registering it first when new)
// one reading. A successful reading of a registered counter that waits for the retry makes it
// COUNTER_ADDED, so that the collector samples it from its next pass on. SUCCEED with *value, or
// FAIL (also when the registry is not started, and when the counter is new and items have added
// PERF_COUNTER_REQUEST_MAX counters already).
int get_perf_counter_value(const std::string& counterpath, int interval, double* value);
// The same for the counter a PerfCounter line named `name` (the __UserPerfCounter item): its
// average over its whole history once active, else one reading (with the same effect on a
// counter that waits for the retry). FAIL when there is none.
int get_named_perf_counter_value(const std::string& name, double* value);

// Single-threaded use (tests): the registered counters, newest first, and the time (seconds of
// the wall clock) of the next retry of counters that could not be added.
const std::list<PERF_COUNTER>& perf_counter_list();
void set_perf_counter_retry_time(int64_t when);
