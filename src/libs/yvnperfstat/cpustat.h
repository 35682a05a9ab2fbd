// The CPU statistics of the collector: processor time of all processors and of each one, and the
// processor queue length, each a registered counter with 900 seconds of history. The collector
// data is made before the workers start and freed after they have ended; the collector thread
// registers the counters at its start and publishes them through `queue_counter` (set last), so
// the CPU items read them without a lock of their own.
#pragma once

#include <atomic>
#include <vector>

#include "yvnperfstat/perfstat.h"

// History of the CPU counters, in seconds.
constexpr int CPU_COUNTER_HISTORY = 900;

struct CPU_STATS {
  // Index 0: all processors (instance "_Total"); index i + 1: processor i. `count` + 1 entries.
  std::vector<PERF_COUNTER*> cpu_counter;
  // The processor queue length; null while the CPU statistics are not available.
  std::atomic<PERF_COUNTER*> queue_counter{nullptr};
  int count = 0;  // processors, as the system reported them when the data was made
};

struct COLLECTOR_DATA {
  CPU_STATS cpus;
};

// Null until init_collector_data and after free_collector_data.
extern std::atomic<COLLECTOR_DATA*> collector;

// Makes the collector data for the system's number of processors (main thread, before workers).
void init_collector_data();
// Releases the CPU counters (when registered) and the data. Only once no thread evaluates items.
void free_collector_data();

// Registers the counters above; SUCCEED, or FAIL with the counters registered so far left in
// place (and `queue_counter` null).
int init_cpu_collector(CPU_STATS* cpus);
// Removes the registered counters and forgets them.
void free_cpu_collector(CPU_STATS* cpus);

// For the CPU items. SUCCEED when the collector data exists and its CPU counters are registered.
int cpu_collector_available();
// The processors the collector was built with (0 when it is not available).
int cpu_collector_count();
// The average over `seconds` (0: the whole history) of processor `cpu`'s time in percent (-1:
// all processors), or of the queue length. FAIL when not available, `cpu` is not below the
// collector's count, or the counter is not active.
int get_cpu_time_average(int cpu, int seconds, double* value);
int get_cpu_queue_average(int seconds, double* value);
