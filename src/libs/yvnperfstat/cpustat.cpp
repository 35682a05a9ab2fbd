// The collector's CPU counters and the averages the CPU items read from them.
#include "yvnperfstat/cpustat.h"

#include <memory>
#include <string>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

// Keeps one shared block of CPU counters and answers averages from it. init_collector_data must
// come first, since it sizes the slots that init_cpu_collector fills with registry counters. The
// registry's sampling passes then build each counter's history, and the get functions average that
// history without collecting anything themselves. A non-null queue counter is the signal that the
// slots can be read.
std::atomic<COLLECTOR_DATA*> collector{nullptr};

namespace {

// The counters' names by the system's index numbers.
constexpr unsigned PROCESSOR_OBJECT_INDEX = 238;
constexpr unsigned PROCESSOR_TIME_INDEX = 6;
constexpr unsigned SYSTEM_OBJECT_INDEX = 2;
constexpr unsigned QUEUE_LENGTH_INDEX = 44;

PERF_COUNTER* register_counter(const COUNTER_PATH_ELEMENTS& elements) {
  std::string path;
  if (make_counter_path("init_cpu_collector", elements, path) != 0) return nullptr;
  return add_perf_counter(nullptr, path.c_str(), CPU_COUNTER_HISTORY);
}

}  // namespace

void init_collector_data() {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "init_collector_data");
  auto data = std::make_unique<COLLECTOR_DATA>();
  data->cpus.count = system_processor_count();
  // One slot more than there are processors: with 4 processors, slot 0 is the total and slots 1 to
  // 4 are processors 0 to 3.
  data->cpus.cpu_counter.assign(static_cast<size_t>(data->cpus.count) + 1, nullptr);
  // The block is complete before it is published; an earlier one, if present, is deleted without
  // removing its counters from the registry.
  delete collector.exchange(data.release());
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "init_collector_data");
}

void free_collector_data() {
  std::unique_ptr<COLLECTOR_DATA> data(collector.exchange(nullptr));
  if (!data) return;
  // The collector leaves its counters in place when it stops, so that no thread still evaluating
  // an item reads a freed counter; they go here, after every thread has ended.
  if (data->cpus.queue_counter.load() != nullptr) free_cpu_collector(&data->cpus);
}

int init_cpu_collector(CPU_STATS* cpus) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "init_cpu_collector");
  int result = FAIL;
  COUNTER_PATH_ELEMENTS elements;
  elements.object = get_counter_name(PROCESSOR_OBJECT_INDEX);
  elements.counter = get_counter_name(PROCESSOR_TIME_INDEX);
  bool all_added = true;
  for (int i = 0; i <= cpus->count && all_added; i++) {
    elements.instance = i == 0 ? std::string("_Total") : std::to_string(i - 1);
    PERF_COUNTER* counter = register_counter(elements);
    cpus->cpu_counter[static_cast<size_t>(i)] = counter;
    // A counter whose instance does not exist yet is still non-null, so it does not stop the loop;
    // its averages fail until it has been sampled.
    all_added = counter != nullptr;
  }
  if (all_added) {
    COUNTER_PATH_ELEMENTS queue;
    queue.object = get_counter_name(SYSTEM_OBJECT_INDEX);
    queue.counter = get_counter_name(QUEUE_LENGTH_INDEX);
    if (PERF_COUNTER* counter = register_counter(queue)) {
      // Set last: the CPU items take a set queue counter to mean every entry is in place.
      cpus->queue_counter.store(counter, std::memory_order_release);
      result = SUCCEED;
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "init_cpu_collector", result_code_name(result));
  return result;
}

void free_cpu_collector(CPU_STATS* cpus) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "free_cpu_collector");
  // Cleared first, so that availability ends before the processor counters are freed.
  remove_perf_counter(cpus->queue_counter.exchange(nullptr));
  for (PERF_COUNTER*& counter : cpus->cpu_counter) {
    remove_perf_counter(counter);
    counter = nullptr;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "free_cpu_collector");
}

int cpu_collector_available() {
  const COLLECTOR_DATA* data = collector.load();
  return data != nullptr && data->cpus.queue_counter.load(std::memory_order_acquire) != nullptr
             ? SUCCEED
             : FAIL;
}

int cpu_collector_count() {
  const COLLECTOR_DATA* data = collector.load();
  return cpu_collector_available() == SUCCEED ? data->cpus.count : 0;
}

int get_cpu_time_average(int cpu, int seconds, double* value) {
  const COLLECTOR_DATA* data = collector.load();
  // Availability is tested first because it also covers null data. With 4 processors, -1 to 3 pass
  // and read slots 0 to 4.
  if (cpu_collector_available() != SUCCEED || cpu < -1 || cpu >= data->cpus.count) return FAIL;
  const PERF_COUNTER* counter = data->cpus.cpu_counter[static_cast<size_t>(cpu + 1)];
  return counter != nullptr ? compute_average_value(counter, seconds, value) : FAIL;
}

int get_cpu_queue_average(int seconds, double* value) {
  const COLLECTOR_DATA* data = collector.load();
  if (data == nullptr) return FAIL;
  const PERF_COUNTER* counter = data->cpus.queue_counter.load(std::memory_order_acquire);
  // With only 10 values stored, a request for 60 seconds averages those 10; more than 900 seconds
  // fails.
  return counter != nullptr ? compute_average_value(counter, seconds, value) : FAIL;
}
