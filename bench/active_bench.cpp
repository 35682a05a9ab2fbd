// Benchmarks of the active checks: the "agent data" message of 1,000 buffered values (and of a full
// buffer), and a 1 MB "active checks" answer: validated and walked, and applied to the list (each
// field read, each check looked up), over the same list and into an empty one.
#include <benchmark/benchmark.h>

#include <string>

#include "yelvan_agent/active_buffer.h"
#include "yelvan_agent/active_checks.h"
#include "yvncommon/common.h"
#include "yvncommon/config_values.h"
#include "yvnlog/log.h"

namespace {

void quiet_log() { open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr); }

// Log lines as a log item sends them, with their progress, and plain values between them.
void fill_buffer(int count) {
  agent_config.buffer_size = 65535;
  free_active_metrics();
  init_active_metrics();
  VALUE_BUFFER& b = value_buffer();
  for (int i = 0; i < count; i++) {
    BUFFERED_VALUE& v = b.values[static_cast<size_t>(i)];
    v.host = "win-host-01.example.com";
    if (i % 2 == 0) {
      v.key = "log[C:\\logs\\app.log,\"error|fatal\",,100]";
      v.value = "2024-05-01 12:00:00 ERROR request " + std::to_string(i) + " failed: timeout";
      v.lastlogsize = 1048576u + static_cast<uint64_t>(i) * 64;
      v.persistent = 1;
    } else {
      v.key = "system.cpu.util[,user]";
      v.value = "3.141593";
    }
    v.clock = 1714564800 + i / 10;
    v.ns = 123456789 + i;
  }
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

// An answer of about `target_size` bytes: log items as a server sends them, then a few regexps.
// With `key` "k" instead of "key" every element lacks its key and is skipped after the walk.
std::string active_checks_answer(size_t target_size, const std::string& key = "key") {
  std::string text = "{\"response\":\"success\",\"data\":[";
  for (int i = 0; text.size() < target_size; i++) {
    if (i > 0) text += ',';
    const std::string n = std::to_string(i);
    text += "{\"" + key + "\":\"log[C:\\\\logs\\\\app" + n + ".log,\\\"error|fatal\\\",,100]\",";
    text += "\"key_orig\":\"log[{$LOGDIR}\\\\app" + n + ".log,\\\"error|fatal\\\",,100]\",";
    text += "\"delay\":" + std::to_string(30 + i % 60) +
            ",\"lastlogsize\":" + std::to_string(1048576 + i) + ",\"mtime\":0}";
  }
  text += "],\"regexp\":[";
  for (int i = 0; i < 10; i++) {
    if (i > 0) text += ',';
    text += "{\"name\":\"errors" + std::to_string(i) +
            "\",\"expression\":\"^(ERROR|FATAL) [0-9]+\",\"expression_type\":3,"
            "\"exp_delimiter\":\",\",\"case_sensitive\":1}";
  }
  text += "]}";
  return text;
}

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
