// The line search with case ignored, over a 200 MB log read in blocks as the file items read it,
// beside grep -E -i -m1 on the same file in the same run (the file items themselves always match
// case-sensitively; the log filter's case setting reaches this path). The file is written to /tmp
// on first use and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"
#include "yvnregexp/line_search.h"
#include "yvnsysinfo/common/file_lines.h"
#include "yvnsysinfo/item_settings.h"

namespace {

constexpr size_t ICASE_LOG_SIZE = 200u * 1000 * 1000;
constexpr const char* ICASE_PATTERN = "fatal disk quota";

struct IcaseLog {
  std::string path = "/tmp/yvn_bench_icase.log";
  bool ready = false;
  IcaseLog() {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    static const char* const levels[] = {"info", "debug", "warning", "error"};
    std::string chunk;
    size_t written = 0;
    bool ok = true;
    for (unsigned long long n = 0; ok && written < ICASE_LOG_SIZE; ++n) {
      char line[160];
      int len = std::snprintf(
          line, sizeof line, "2015-01-01 00:00:%02u.%03u [worker-%02u] %s request %llu handled\n",
          unsigned(n / 1000 % 60), unsigned(n % 1000), unsigned(n % 16), levels[n % 4], n * 7919);
      chunk.append(line, static_cast<size_t>(len));
      if (chunk.size() >= (1 << 20)) {
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
        written += chunk.size();
        chunk.clear();
      }
    }
    chunk += "2015-01-01 00:00:00.000 [main] FATAL Disk Quota exceeded\n";
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    ready = std::fclose(f) == 0 && ok;
  }
  ~IcaseLog() { std::remove(path.c_str()); }
};

IcaseLog& icase_log() {
  static IcaseLog instance;
  return instance;
}

void BM_LineSearchIcase(benchmark::State& state) {
  if (!icase_log().ready) {
    state.SkipWithError("cannot write the file in /tmp");
    return;
  }
  item_settings.timeout = 30;
  uint64_t number = 0;
  for (auto _ : state) {
    SCOPED_FILE file(open_file_utf8(icase_log().path.c_str(), OPEN_READ_BINARY));
    LINE_SOURCE source;
    line_source_init(&source, file.fd, "");
    FILE_BUDGET budget;
    LINE_PATTERN pattern;
    line_pattern_init(&pattern, ICASE_PATTERN, REGEXP_ICASE, 0);
    LINE_LAYOUT layout;
    layout.max_line = TEXT_LINE_PIECE;
    uint64_t lines = 0;
    number = 0;
    std::string_view block;
    while (number == 0 && line_source_block(&source, &block, budget) > 0) {
      LINE_CURSOR cursor;
      cursor.lines = lines;
      LINE_FOUND found;
      if (line_search_next(&pattern, block, layout, &cursor, UINT64_MAX, SIZE_MAX, &found) ==
          LINE_SEARCH_END::MATCHED) {
        number = found.number;
      }
      lines = cursor.lines;
    }
  }
  item_settings = ITEM_SETTINGS();
  state.SetLabel("line " + std::to_string(number));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ICASE_LOG_SIZE));
}

void BM_LineSearchIcaseGrep(benchmark::State& state) {
  if (!icase_log().ready) {
    state.SkipWithError("cannot write the file in /tmp");
    return;
  }
  std::string command =
      "grep -E -i -m1 '" + std::string(ICASE_PATTERN) + "' " + icase_log().path + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ICASE_LOG_SIZE));
}

BENCHMARK(BM_LineSearchIcase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LineSearchIcaseGrep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
