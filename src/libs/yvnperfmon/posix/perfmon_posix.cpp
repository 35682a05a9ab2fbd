// The system's counters on Linux: processor time from /proc/stat (a rate between two readings,
// per processor and in total) and the run queue from /proc/loadavg. Other counter paths do not
// exist here.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnperfmon/counter_table.h"
#include "yvnperfmon/proc_stat.h"

namespace {

// The counter names the processor items are built from, by the system's index numbers.
struct COUNTER_NAME {
  unsigned index;
  const char* name;
};
// lookup_name answers from this table alone. The texts must equal the constants below, which
// find_path compares exactly; otherwise a path converted from numbers would not be found.
constexpr COUNTER_NAME counter_names[] = {
    {2, "System"},
    {6, "% Processor Time"},
    {44, "Processor Queue Length"},
    {238, "Processor"},
};

constexpr const char* PROCESSOR_OBJECT = "Processor";
constexpr const char* PROCESSOR_TIME = "% Processor Time";
constexpr const char* SYSTEM_OBJECT = "System";
constexpr const char* QUEUE_LENGTH = "Processor Queue Length";

// Kinds of counter: the run queue, all processors, or processor n as n + KIND_FIRST_CPU; or one
// whose instance cannot exist here.
constexpr int KIND_ABSENT = -1;
constexpr int KIND_QUEUE = 0;
constexpr int KIND_ALL_CPUS = 1;
constexpr int KIND_FIRST_CPU = 2;

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The monotonic clock is not moved by changes to the system time. Seconds count 10,000,000 units
// each and nanoseconds are divided by 100, so 2 s and 500 ns give 20,000,005.
int64_t now_100ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

class PROC_COUNTER_SOURCE : public TABLE_COUNTER_SOURCE {
 public:
  PERF_STATUS lookup_name(unsigned index, std::string* name) override {
    for (const COUNTER_NAME& known : counter_names) {
      if (known.index == index) {
        *name = known.name;
        return 0;
      }
    }
    return PERF_INVALID_ARGUMENT;
  }

 protected:
  // Checks the object, then the counter, then the instance, so the status names the first part
  // that does not fit. Paths that name a machine are refused, as /proc describes the local
  // computer alone.
  PERF_STATUS find_path(const std::string& path, int* kind) override {
    COUNTER_PATH_ELEMENTS e;
    if (parse_counter_path(path, &e) != SUCCEED || !e.machine.empty())
      return PERF_CSTATUS_BAD_COUNTERNAME;
    *kind = KIND_ABSENT;
    if (e.object == SYSTEM_OBJECT) {
      if (e.counter != QUEUE_LENGTH) return PERF_CSTATUS_NO_COUNTER;
      // The queue length belongs to the whole system, so a path with an instance keeps KIND_ABSENT
      // and its readings report a missing instance.
      if (e.instance) return PERF_CSTATUS_NO_INSTANCE;
      *kind = KIND_QUEUE;
      return 0;
    }
    if (e.object != PROCESSOR_OBJECT) return PERF_CSTATUS_NO_OBJECT;
    if (e.counter != PROCESSOR_TIME) return PERF_CSTATUS_NO_COUNTER;
    if (!e.instance) return PERF_CSTATUS_NO_INSTANCE;
    if (*e.instance == "_Total") {
      *kind = KIND_ALL_CPUS;
      return 0;
    }
    // Text that is not a number from 0 to 65535 leaves the kind at KIND_ABSENT. The upper end
    // matches the largest index parse_proc_stat accepts.
    uint64_t cpu = 0;
    if (parse_uint_range(*e.instance, e.instance->size() + 1, &cpu, sizeof cpu, 0, 65535) !=
        SUCCEED)
      return PERF_CSTATUS_NO_INSTANCE;
    // A processor that is offline now may come online.
    *kind = KIND_FIRST_CPU + static_cast<int>(cpu);
    // The kind is already set at this point, so add_counter can store it even when the processor
    // is missing: processor 3 has kind 5, and read_counters gets back 5 - 2 = 3.
    const PROC_STAT stat = parse_proc_stat(read_text("/proc/stat"));
    // The table can have gaps: a processor without a line of its own is an empty entry below a
    // higher one.
    if (cpu >= stat.cpus.size() || !stat.cpus[cpu]) return PERF_CSTATUS_NO_INSTANCE;
    return 0;
  }

  PERF_STATUS read_counters(const std::vector<TABLE_COUNTER*>& counters) override {
    // One parse and one time stamp serve the whole collection, so its processor counters describe
    // the same moment.
    const PROC_STAT stat = parse_proc_stat(read_text("/proc/stat"));
    std::optional<uint64_t> running;
    const int64_t stamp = now_100ns();
    for (TABLE_COUNTER* counter : counters) {
      counter->has_raw = true;
      // Starts from a fresh reading so that an error status or ticks from the previous collection
      // do not linger.
      counter->raw = PERF_RAW_COUNTER();
      counter->raw.timestamp = stamp;
      if (counter->kind == KIND_QUEUE) {
        // Read when a queue counter first needs it, and reused for later ones once it has parsed.
        if (!running) running = parse_loadavg_running(read_text("/proc/loadavg"));
        // The reading thread itself is one of the runnable ones and does not wait.
        if (running)
          counter->raw.first_value = static_cast<int64_t>(*running > 0 ? *running - 1 : 0);
        else
          counter->raw.status = PERF_NO_DATA;
        continue;
      }
      std::optional<CPU_TICKS> ticks;
      if (counter->kind == KIND_ALL_CPUS) {
        ticks = stat.all;
      } else if (counter->kind >= KIND_FIRST_CPU) {
        const size_t cpu = static_cast<size_t>(counter->kind - KIND_FIRST_CPU);
        if (cpu < stat.cpus.size()) ticks = stat.cpus[cpu];
      }
      // KIND_ABSENT matches neither branch above and ends here too, as does a processor that is
      // offline at the moment.
      if (!ticks) {
        counter->raw.status = PERF_CSTATUS_NO_INSTANCE;
        continue;
      }
      counter->raw.first_value = static_cast<int64_t>(ticks->busy);
      counter->raw.second_value = static_cast<int64_t>(ticks->total);
    }
    // Trouble with one counter is kept in that counter's raw.status, so the others in the query
    // still get their readings.
    return 0;
  }

  PERF_STATUS compute(const TABLE_COUNTER& counter, const PERF_RAW_COUNTER& newer,
                      const PERF_RAW_COUNTER* older, double* value,
                      PERF_STATUS* value_status) override {
    *value_status = PERF_CSTATUS_VALID_DATA;
    if (counter.kind == KIND_QUEUE) {
      *value = static_cast<double>(newer.first_value);
      return 0;
    }
    // Ticks are running totals, so one reading gives no rate. This status is what makes
    // calculate_counter_value pause and read again.
    if (older == nullptr) {
      *value_status = PERF_CSTATUS_INVALID_DATA;
      return 0;
    }
    // Busy going from 100 to 150 while the total goes from 1000 to 1200 gives 100 * 50 / 200 = 25
    // percent. If no tick passed between the readings the total is 0, and the value is 0 instead
    // of a division by zero.
    const int64_t busy = newer.first_value - older->first_value;
    const int64_t total = newer.second_value - older->second_value;
    // Tick counts that go backwards (a processor taken offline and back) give no rate.
    if (total < 0 || busy < 0) return PERF_CALC_NEGATIVE_DENOMINATOR;
    *value = total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    return 0;
  }
};

struct STATUS_TEXT {
  PERF_STATUS status;
  const char* text;
};
constexpr STATUS_TEXT status_texts[] = {
    {PERF_CSTATUS_NO_INSTANCE, "The specified instance is not present."},
    {PERF_MORE_DATA, "More data is available."},
    {PERF_NO_DATA, "No data to return."},
    {PERF_CALC_NEGATIVE_DENOMINATOR, "A counter with a negative denominator value was detected."},
    {PERF_CSTATUS_NO_OBJECT, "The specified object is not found on the system."},
    {PERF_CSTATUS_NO_COUNTER, "The specified counter could not be found."},
    {PERF_CSTATUS_INVALID_DATA, "The returned data is not valid."},
    {PERF_INVALID_HANDLE, "The handle is not a valid counter or query handle."},
    {PERF_INVALID_ARGUMENT, "A required argument is missing or incorrect."},
    {PERF_CSTATUS_BAD_COUNTERNAME, "Unable to parse the counter path."},
};

}  // namespace

PERF_COUNTER_SOURCE& system_counter_source() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers, so
  // handles stay unique across the process.
  static PROC_COUNTER_SOURCE source;
  return source;
}

const char* pdh_error_text(PERF_STATUS status) {
  // Holds the returned text for this thread. The pointer is good until the thread's next call, so
  // two results cannot be used in one log line without copying the first.
  thread_local std::string text;
  const char* message = "Unknown performance counter error.";
  for (const STATUS_TEXT& known : status_texts) {
    if (known.status == status) message = known.text;
  }
  text = yvn_format("[0x%08lX] %s", static_cast<unsigned long>(status), message);
  return text.c_str();
}

int system_processor_count() {
  // Counts the processors online now; sysconf gives -1 on failure, which becomes 0.
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 0;
}
