// Benchmarks of the disk value buffer: the cost of taking values through it as an active-checks
// thread does (append, an upload of 100 values answered at once, a tick with its flush once per
// 10,000 values, that is once a second at 10,000 values/s), and loading a full 64 MB file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "buffered_values.h"
#include "yelvan_agent/diskbuf/disk_buffer.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

void quiet_log() { open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr); }

std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

// One value taken with the server answering: what the disk adds per value.
void BM_DiskBufferTakeValue(benchmark::State& state) {
  quiet_log();
  const std::string path = bench_path("yvn_bench_take.buf");
  std::filesystem::remove(path);
  DISK_BUFFER buffer;
  if (SUCCEED != buffer.open(path, 64u << 20, 100)) {
    state.SkipWithError("cannot open the buffer");
    return;
  }
  std::vector<BUFFERED_VALUE> batch;
  int i = 0, seconds = 0;
  std::vector<BUFFERED_VALUE> values;
  for (int k = 0; k < 1000; k++) values.push_back(sample_value(k, 10000));
  for (auto _ : state) {
    buffer.append(values[static_cast<size_t>(i % 1000)]);
    if (++i % 100 == 0) {
      buffer.next_batch(100, &batch);
      buffer.acknowledge_batch();
    }
    if (i % 10000 == 0) buffer.tick(++seconds);
  }
  state.counters["syncs"] = static_cast<double>(buffer.stats().syncs);
  std::filesystem::remove(path);
}
BENCHMARK(BM_DiskBufferTakeValue)->Unit(benchmark::kNanosecond);

// The same values kept in memory only: the copy that the memory buffer makes of each.
void BM_MemoryTakeValue(benchmark::State& state) {
  std::vector<BUFFERED_VALUE> values, held;
  for (int k = 0; k < 1000; k++) values.push_back(sample_value(k, 10000));
  int i = 0;
  for (auto _ : state) {
    held.push_back(values[static_cast<size_t>(i % 1000)]);
    if (++i % 100 == 0) held.clear();
  }
}
BENCHMARK(BM_MemoryTakeValue)->Unit(benchmark::kNanosecond);

// Opening a 64 MB file of values left by an outage: two passes over every record (checksums,
// then what is still to be delivered and the progress of each log item).
void BM_DiskBufferLoad64MB(benchmark::State& state) {
  quiet_log();
  const std::string path = bench_path("yvn_bench_load.buf");
  std::filesystem::remove(path);
  {
    DISK_BUFFER buffer;
    buffer.open(path, 64u << 20, 100);
    for (int i = 0; buffer.stats().file_size < (64u << 20) - 256; i++) {
      if (DISK_APPEND_STORED != buffer.append(sample_value(i, 10000))) break;
    }
  }
  uint64_t count = 0;
  for (auto _ : state) {
    DISK_BUFFER buffer;
    buffer.open(path, 64u << 20, 100);
    count = buffer.count();
    benchmark::DoNotOptimize(count);
  }
  state.counters["values"] = static_cast<double>(count);
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove(path);
}
BENCHMARK(BM_DiskBufferLoad64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
