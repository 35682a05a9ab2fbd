// The collector's costs: one sampling pass over 1,000 registered counters on the fake counter
// source, and system.cpu.util[,,avg15] answered from a full 900-value history.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/perfmon_fake.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnperfstat/cpustat.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// A started registry (with its mutex, as in the running agent) over a fake source.
struct Collector {
  SCOPED_FAKE_SOURCE source;
  Collector() {
    source.set_name(238, "Processor");
    source.set_name(6, "% Processor Time");
    source.set_name(2, "System");
    source.set_name(44, "Processor Queue Length");
    init_perf_collector(1);
  }
  ~Collector() {
    free_collector_data();
    uninit_perf_collector();
    free_aliases();
  }
};

void BM_CollectorPass1000Counters(benchmark::State& state) {
  Collector c;
  for (int i = 0; i < 1000; i++) {
    // Half rates (two readings per value), half instantaneous, histories of every length.
    const std::string path = "\\Object" + std::to_string(i) + "(x)\\Counter";
    c.source.define(path, i % 2 == 0, {1.0 * i, 2.0 * i, 3.0 * i});
    add_perf_counter(nullptr, path.c_str(), 1 + i % 900);
  }
  collect_perfstat();
  for (auto _ : state) collect_perfstat();
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_CpuUtilAvg15(benchmark::State& state) {
  Collector c;
  const int count = system_processor_count();
  c.source.define("\\Processor(_Total)\\% Processor Time", true, {12.5, 50.0, 87.5});
  for (int i = 0; i < count; i++)
    c.source.define("\\Processor(" + std::to_string(i) + ")\\% Processor Time", true, {1.0});
  c.source.define("\\System\\Processor Queue Length", false, {1.0});
  init_collector_data();
  init_cpu_collector(&collector.load()->cpus);
  for (int i = 0; i < 1000; i++) collect_perfstat();
  load_metric_tables();
  ITEM_RESULT result;
  for (auto _ : state) {
    if (evaluate_item("system.cpu.util[,,avg15]", 0, &result) != SUCCEED)
      state.SkipWithError("not answered");
    benchmark::DoNotOptimize(result.float_value);
    free_item_result(&result);
  }
  free_metric_list();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CollectorPass1000Counters);
BENCHMARK(BM_CpuUtilAvg15);
