// Benchmarks of the active checks: the "agent data" message of 1,000 buffered values (and of a full
// buffer), and a 1 MB "active checks" answer: validated and walked, and applied to the list (each
// field read, each check looked up), over the same list and into an empty one.
#include <benchmark/benchmark.h>

#include <string>

#include "active_checks_answer.h"
#include "buffered_values.h"
#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

void quiet_log() { open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr); }

// Log lines as a log item sends them, with their progress, and plain values between them.
void fill_buffer(int count) {
  agent_config.buffer_size = 65535;
  free_active_metrics();
  init_active_metrics();
  VALUE_BUFFER& b = value_buffer();
  for (int i = 0; i < count; i++) b.values[static_cast<size_t>(i)] = sample_value(i, 10);
  b.count = count;
}

void BM_AgentDataMessage(benchmark::State& state) {
  quiet_log();
  fill_buffer(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string message = build_agent_data(value_buffer(), YVN_TIMESPEC{1714564900, 1});
    bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  free_active_metrics();
}
BENCHMARK(BM_AgentDataMessage)->Arg(1000)->Arg(65535)->Unit(benchmark::kMicrosecond);

// Every answer after the first names checks the list already holds: the usual case.
void BM_ParseListOfChecks(benchmark::State& state) {
  quiet_log();
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)));
  free_active_metrics();
  init_active_metrics();
  if (SUCCEED != parse_list_of_checks(text.c_str(), "127.0.0.1", 10051)) {
    state.SkipWithError("the answer was refused");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_list_of_checks(text.c_str(), "127.0.0.1", 10051));
  }
  state.counters["checks"] = static_cast<double>(active_check_list().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  free_active_metrics();
}
BENCHMARK(BM_ParseListOfChecks)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Validation and the walk over every field of every element, without reading the values: the
// elements have no "key", so each is skipped once its fields are found.
void BM_ParseListOfChecksWalkOnly(benchmark::State& state) {
  quiet_log();
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)), "k");
  free_active_metrics();
  init_active_metrics();
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_list_of_checks(text.c_str(), "127.0.0.1", 10051));
  }
  if (!active_check_list().empty()) state.SkipWithError("checks were added");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  free_active_metrics();
}
BENCHMARK(BM_ParseListOfChecksWalkOnly)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The first answer: every check is new.
void BM_ParseListOfChecksIntoEmptyList(benchmark::State& state) {
  quiet_log();
  const std::string text = active_checks_answer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    free_active_metrics();
    init_active_metrics();
    state.ResumeTiming();
    benchmark::DoNotOptimize(parse_list_of_checks(text.c_str(), "127.0.0.1", 10051));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  free_active_metrics();
}
BENCHMARK(BM_ParseListOfChecksIntoEmptyList)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
