// Matching cost per line for the patterns log monitoring uses: compiled once per thread, reused.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnregexp/yvnregexp.h"

// Times the regular expression functions on 1000 generated log lines, which the benchmarks walk
// through in a circle, one line per iteration. Level, worker and duration repeat with different
// periods (4, 16 and 977), so the patterns meet varying combinations. The lines are built before
// the timed loop, and DoNotOptimize keeps the calls from being removed as unused. One benchmark
// uses a single long line instead and reports bytes, not lines.
static std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  const char* levels[] = {"INFO", "DEBUG", "WARNING", "ERROR"};
  for (int i = 0; i < 1000; i++) {
    lines.push_back("2024-12-22 10:" + std::to_string(10 + i % 50) + ":07.123 [worker-" +
                    std::to_string(i % 16) + "] " + levels[i % 4] + " request " +
                    std::to_string(100000 + i) + " took " + std::to_string(i % 977) +
                    " ms for /api/v1/items?id=" + std::to_string(i * 7));
  }
  return lines;
}

// One line in four has ERROR and none has "fail", so most calls search to the end without a match.
static void BM_RegexpFindLogLine(benchmark::State& state) {
  std::vector<std::string> lines = log_lines();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(regexp_find(lines[i++ % lines.size()].c_str(), "ERROR|fail(ed|ure)"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexpFindLogLine);

// Every line matches; the captured duration has one to three digits.
static void BM_RegexpExtractTemplate(benchmark::State& state) {
  std::vector<std::string> lines = log_lines();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        regexp_extract(lines[i++ % lines.size()].c_str(), "took ([0-9]+) ms", "\\1"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexpExtractTemplate);

static void BM_RegexpFilterGlobal(benchmark::State& state) {
  std::vector<std::string> lines = log_lines();
  std::vector<GLOBAL_REGEXP> regexps;
  global_regexp_add(&regexps, "errors", "ERROR,WARNING", EXPRESSION_ANY_SUBSTRING, ',', 1);
  global_regexp_add(&regexps, "errors", "worker-1[0-5]", EXPRESSION_NO_MATCH, '\0', 1);
  global_regexp_add(&regexps, "errors", "took ([0-9]{3}) ms", EXPRESSION_MATCH, '\0', 0);
  size_t i = 0;
  for (auto _ : state) {
    // Fresh in each iteration, so no call starts with the previous output.
    std::optional<std::string> output;
    benchmark::DoNotOptimize(
        regexp_filter(regexps, lines[i++ % lines.size()].c_str(), "@errors", 1, "\\1", &output));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexpFilterGlobal);

static void BM_RegexpFind64KLine(benchmark::State& state) {
  // The piece has 26 characters, so 2521 copies give 65546. ERROR is not among them, so no match
  // can end the search early.
  std::string line;
  while (line.size() < 65536) line += "field=value; other=12345; ";
  for (auto _ : state) benchmark::DoNotOptimize(regexp_find(line.c_str(), "ERROR [0-9]+"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RegexpFind64KLine);

// Two patterns on one slot: every call compiles.
static void BM_RegexpAlternatingPatterns(benchmark::State& state) {
  std::vector<std::string> lines = log_lines();
  size_t i = 0;
  for (auto _ : state) {
    // The line count is even, so the first pattern sees only INFO and WARNING lines and never
    // matches, while the second matches each time.
    const char* pattern = i % 2 == 0 ? "ERROR|fail(ed|ure)" : "took ([0-9]+) ms";
    benchmark::DoNotOptimize(regexp_find(lines[i++ % lines.size()].c_str(), pattern));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexpAlternatingPatterns);
