// Latency of one whole yvn_execute of a command that prints one short line: pipe, interpreter,
// read loop, wait and clean-up.
#include <benchmark/benchmark.h>

#include <string>

#include "yvncommon/common.h"
#include "yvnexec/execute.h"

namespace {

void BM_ExecuteEcho(benchmark::State& state) {
  std::string output;
  char error[256];
  for (auto _ : state) {
    if (yvn_execute("echo x", &output, error, sizeof(error), 5) != SUCCEED || output.empty()) {
      state.SkipWithError(error);
      break;
    }
    benchmark::DoNotOptimize(output);
  }
}

}  // namespace
BENCHMARK(BM_ExecuteEcho)->Unit(benchmark::kMillisecond);
