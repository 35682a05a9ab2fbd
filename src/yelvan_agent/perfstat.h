// Registry of the performance counters that the collector thread samples once a second.
// For now counters are checked, registered and kept; nothing samples them yet. Adding to and
// freeing the list hold the mutex "YVN_MUTEX_PERFSTAT" when the agent runs its threads.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int COUNTER_UNSUPPORTED = 0;
constexpr int COUNTER_ADDED = 1;
constexpr int COUNTER_NEEDS_SECOND_SAMPLE = 2;
constexpr int COUNTER_ACTIVE = 3;

constexpr int PERF_COUNTER_INTERVAL_MIN = 1;
constexpr int PERF_COUNTER_INTERVAL_MAX = 900;
// Counter paths are built and checked in buffers of this many bytes.
constexpr size_t PERF_COUNTER_PATH_MAX = 2048;

struct PERF_COUNTER {
  std::optional<std::string> name;  // from a PerfCounter line; none for counters added by items
  std::string counterpath;          // UTF-8
  int interval = 0;                 // seconds of history
  int status = COUNTER_UNSUPPORTED;
  std::vector<double> value_array;  // ring of `interval` values
  int value_current = -1;           // newest value in the ring, -1 when empty
  int value_count = 0;
  double sum = 0.0;
};

// Starts the registry; `threaded` 1 when the agent runs its threads (creates the mutex), 0 in
// the one-shot print and test modes. SUCCEED or FAIL.
int init_perf_collector(int threaded);
// Frees every counter and the mutex. Does nothing when not started.
void uninit_perf_collector();
// SUCCEED when the registry is started, else FAIL.
int perf_collector_started();

// The counter named `name` (or, without a name, the one with the same path and interval), or a
// new one put at the head of the registry; a named counter also gets the alias `name` for the key
// "__UserPerfCounter[<name>]". nullptr (with a warning) when the registry is not started or the
// interval is outside 1..900. The counter belongs to the registry.
PERF_COUNTER* add_perf_counter(const char* name, const char* counterpath, int interval);
// The registered counters, newest first.
const std::list<PERF_COUNTER>& perf_counter_list();

// The parts of a counter path "[\\machine]\object[(instance)]\counter".
struct COUNTER_PATH_ELEMENTS {
  std::string machine;  // without the leading "\\"; empty for the local computer
  std::string object;
  std::optional<std::string> instance;  // "parent/instance#index" as written, without brackets
  std::string counter;
};
// SUCCEED with the parts in *elements, or FAIL for a text that is not a counter path.
int parse_counter_path(std::string_view path, COUNTER_PATH_ELEMENTS* elements);
// The path text of the parts.
std::string make_counter_path(const COUNTER_PATH_ELEMENTS& elements);

// Checks a counter path and, where its object or counter is given by number, puts in the
// system's name for that number (rewriting `counterpath`). SUCCEED, or FAIL after logging at
// LOG_LEVEL_ERROR.
int check_counter_path(std::string& counterpath);

// The system's name of the counter or object with this index ("UnknownPerformanceCounter" after
// logging at LOG_LEVEL_ERROR when there is none). Platform side in win32/ and posix/.
std::string get_counter_name(unsigned index);
