// Throughput of item evaluation on one thread: a plain key, an aliased key and a key with
// parameters.
#include <benchmark/benchmark.h>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// The registry and aliases as a running agent has them.
struct Registry {
  Registry() {
    load_metric_tables();
    register_alias("ping", "agent.ping");
    register_alias("fs.free", "vfs.fs.size[c:,free]");
  }
  ~Registry() {
    free_aliases();
    free_metric_list();
  }
};

void evaluate(benchmark::State& state, const char* key, int expected) {
  Registry registry;
  ITEM_RESULT result;
  for (auto _ : state) {
    if (evaluate_item(key, 0, &result) != expected) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(result.value_types);
  }
  free_item_result(&result);
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateAgentPing(benchmark::State& state) { evaluate(state, "agent.ping", SUCCEED); }
void BM_EvaluateAlias(benchmark::State& state) { evaluate(state, "ping", SUCCEED); }
// system.hostname reads the system's name on every call; the key's parameter parsing and the
// registry scan up to its last row come before that.
void BM_EvaluateWithParams(benchmark::State& state) {
  evaluate(state, "system.hostname[netbios]", SUCCEED);
}
// A row near the end of the registry whose handler fails at once: parsing two parameters, the scan
// and the not-supported path.
void BM_EvaluateUnsupportedWithParams(benchmark::State& state) {
  evaluate(state, "net.tcp.service[ssh,127.0.0.1,22]", NOTSUPPORTED);
}

BENCHMARK(BM_EvaluateAgentPing);
BENCHMARK(BM_EvaluateAlias);
BENCHMARK(BM_EvaluateWithParams);
BENCHMARK(BM_EvaluateUnsupportedWithParams);

}  // namespace
