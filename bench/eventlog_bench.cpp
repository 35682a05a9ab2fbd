// Benchmark of eventlog[] checks: 100,000 records of the in-memory event log read, rendered,
// formatted, filtered and stored through the real readers, the processing loop and the value
// buffer, with each interface; a quarter of the records passes the filters.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "fakes/fake_eventlog.h"
#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yelvan_agent/active/active_loop.h"
#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

constexpr int RECORDS = 100000;

FAKE_EVENTLOGS* bench_system = nullptr;
bool bench_levels = true;

std::unique_ptr<EVENTLOG_READER> open_bench_reader() {
  if (bench_levels) return make_eventlog6_reader(bench_system->evt_api());
  return make_classic_eventlog_reader(bench_system->classic_api());
}

// The log "Application" of RECORDS records from four sources, levels and event types cycling so
// that one in four is an error.
void fill(FAKE_EVENTLOGS* system) {
  const char* sources[] = {"Service Control Manager", "Disk", "Application Error", "MsiInstaller"};
  for (int s = 0; s < 4; s++) {
    system->publishers[sources[s]][7000 + s] = "The %1 service entered the %2 state.";
    system->sources[std::string("Application\\") + sources[s]] = {"%SystemRoot%\\msg.dll",
                                                                  std::nullopt};
    system->files["C:\\Windows\\msg.dll"].messages[7000 + s] =
        "The %1 service entered the %2 state.";
  }
  system->environment["SystemRoot"] = "C:\\Windows";
  // Classic event types and newer levels of the same four severities: error, warning, info, info.
  const uint16_t types[] = {1, 2, 4, 0};
  const uint16_t levels[] = {2, 3, 4, 4};
  for (int i = 0; i < RECORDS; i++) {
    FAKE_RECORD r;
    r.source = sources[i % 4];
    r.event_id = static_cast<uint32_t>(7000 + i % 4);
    r.severity = bench_levels ? levels[i % 4] : types[i % 4];
    r.time = 1700000000u + static_cast<uint32_t>(i);
    r.strings = {"Windows Update " + std::to_string(i), "running"};
    system->add("Application", std::move(r));
  }
}

void BM_EventlogCheck(benchmark::State& state) {
  open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr);
  bench_levels = state.range(0) == 1;
  FAKE_EVENTLOGS system;
  fill(&system);
  bench_system = &system;
  active_readers().open_eventlog_reader = open_bench_reader;
  agent_config.buffer_size = 65535;
  agent_config.buffer_send = 3600;
  agent_config.hostname = "win-host-01";
  for (auto _ : state) {
    state.PauseTiming();
    free_active_metrics();
    init_active_metrics();
    // refresh 100 x maxlines 1000: every record fits the budgets of one check.
    add_check("eventlog[Application,service,\"error\",,,1000]", "eventlog[Application]", 100, 0, 0);
    state.ResumeTiming();
    process_active_checks("127.0.0.1", 1);
    if (value_buffer().count != RECORDS / 4) state.SkipWithError("not every error was stored");
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(RECORDS) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  free_active_metrics();
  active_readers() = ACTIVE_READERS{};
  bench_system = nullptr;
}
BENCHMARK(BM_EventlogCheck)
    ->ArgName("newer")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
