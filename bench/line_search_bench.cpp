// The line search with case ignored, over a 200 MB log read in blocks as the file items read it,
// beside grep -E -i -m1 on the same file in the same run (the file items themselves always match
// case-sensitively; the log filter's case setting reaches this path); and the log filter's form,
// every matching line of a 200 MB log through line_pattern_init_filter, beside grep -E -c. The
// files are written to /tmp on first use and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"
#include "yvnregexp/line_search.h"
#include "yvnregexp/yvnregexp.h"
#include "yvnsysinfo/common/file_lines.h"
#include "yvnsysinfo/item_settings.h"

namespace {

// A lower bound for the files and the byte count behind the reported throughput. Both the search
// and grep use this same figure, so their rates stay comparable although the files are slightly
// larger.
constexpr size_t LOG_SIZE = 200u * 1000 * 1000;
// Lower case on purpose: the only line with these words spells them "FATAL Disk Quota", so nothing
// matches unless case is ignored.
constexpr const char* ICASE_PATTERN = "fatal disk quota";

// Writes about LOG_SIZE bytes of lines that `format` makes from their numbers, then `last`.
template <typename FORMAT>
bool write_log(const std::string& path, FORMAT format, const char* last) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::string chunk;
  size_t written = 0;
  bool ok = true;
  // `written` grows only when a chunk is flushed, so the loop ends right after a flush. With
  // chunks of just over 1048576 bytes, 190 give about 199.2 million and the 191st passes the 200
  // million limit.
  for (unsigned long long n = 0; ok && written < LOG_SIZE; ++n) {
    char line[160];
    // `format` must return the length of a line that fits in the array with its terminator.
    // snprintf returns the untruncated length, so a longer line would make the append read past
    // the array.
    int len = format(line, sizeof line, n);
    chunk.append(line, static_cast<size_t>(len));
    if (chunk.size() >= (1 << 20)) {
      ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
      written += chunk.size();
      chunk.clear();
    }
  }
  chunk += last;
  ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
  // The close comes first so that it happens after a failed write too. It also flushes what is
  // still buffered, so its own failure counts as a failed file.
  return std::fclose(f) == 0 && ok;
}

struct IcaseLog {
  std::string path = "/tmp/yvn_bench_icase.log";
  bool ready = false;
  IcaseLog() {
    ready = write_log(
        path,
        [](char* line, size_t size, unsigned long long n) {
          static const char* const levels[] = {"info", "debug", "warning", "error"};
          // For n = 61234 this gives 00:00:01.234, worker-02, warning and request 484912046. No
          // level contains "fatal", so the search has to read up to the last line.
          return std::snprintf(line, size,
                               "2015-01-01 00:00:%02u.%03u [worker-%02u] %s request %llu handled\n",
                               unsigned(n / 1000 % 60), unsigned(n % 1000), unsigned(n % 16),
                               levels[n % 4], n * 7919);
        },
        "2015-01-01 00:00:00.000 [main] FATAL Disk Quota exceeded\n");
  }
  // Runs after a failed write as well, so a partial file does not stay behind.
  ~IcaseLog() { std::remove(path.c_str()); }
};

// The file is created by the first call, not at program start, so a run that selects other
// benchmarks does not pay for it. Callers make that first call before their timed loop.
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
    FD_HANDLE file(open_file_utf8(icase_log().path.c_str(), OPEN_READ_BINARY));
    LINE_SOURCE source;
    line_source_init(&source, file.get(), "");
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

void BM_LineSearchIcaseGrep(benchmark::State& state) {
  if (!icase_log().ready) {
    state.SkipWithError("cannot write the file in /tmp");
    return;
  }
  std::string command =
      "grep -E -i -m1 '" + std::string(ICASE_PATTERN) + "' " + icase_log().path + " >/dev/null";
  for (auto _ : state) {
    // grep exits with 0 only if a line matched, so a search without a result is reported as a
    // failure too. The time includes starting the shell and grep.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

// The lines of the log reader's benchmark: one in four is an ERROR line, one in forty matches.
constexpr const char* FILTER_PATTERN = "ERROR [a-z]+ request [0-9]*7 ";

struct FilterLog {
  std::string path = "/tmp/yvn_bench_line_filter.log";
  bool ready = false;
  FilterLog() {
    ready = write_log(
        path,
        [](char* line, size_t size, unsigned long long n) {
          static const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
          static const char* const parts[] = {"disk", "net", "auth", "cache", "queue"};
          return std::snprintf(
              line, size, "2026-12-24 %02u:%02u:%02u.%03u %s %s request %llu took %u ms\n",
              unsigned(n / 3600000 % 24), unsigned(n / 60000 % 60), unsigned(n / 1000 % 60),
              unsigned(n % 1000), levels[n % 4], parts[n % 5], n, unsigned(n % 997));
        },
        "");
  }
  ~FilterLog() {
    std::remove(path.c_str());
    // The output of the grep benchmark; removing it does no harm if that benchmark never ran.
    std::remove("/tmp/yvn_bench_line_filter_count");
  }
};

FilterLog& filter_log() {
  static FilterLog instance;
  return instance;
}

void BM_LineSearchEveryMatch(benchmark::State& state) {
  if (!filter_log().ready) {
    state.SkipWithError("cannot write the file in /tmp");
    return;
  }
  item_settings.timeout = 30;
  const std::vector<GLOBAL_REGEXP> no_regexps;
  uint64_t matched = 0;
  for (auto _ : state) {
    FD_HANDLE file(open_file_utf8(filter_log().path.c_str(), OPEN_READ_BINARY));
    LINE_SOURCE source;
    line_source_init(&source, file.get(), "", 128 * 1024);
    FILE_BUDGET budget;
    LINE_PATTERN pattern;
    line_pattern_init_filter(&pattern, no_regexps, FILTER_PATTERN, 1);
    LINE_LAYOUT layout;
    layout.max_line = TEXT_LINE_PIECE;
    matched = 0;
    std::string_view block;
    while (line_source_block(&source, &block, budget) > 0) {
      // Counted, as the log reader's record budget needs.
      LINE_CURSOR cursor;
      LINE_FOUND found;
      while (line_search_next(&pattern, block, layout, &cursor, UINT64_MAX, SIZE_MAX, &found) ==
             LINE_SEARCH_END::MATCHED) {
        matched++;
      }
    }
  }
  item_settings = ITEM_SETTINGS();
  state.SetLabel(std::to_string(matched) + " lines");
  state.counters["lines_matched_per_s"] =
      benchmark::Counter(static_cast<double>(matched) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

void BM_LineSearchEveryMatchGrep(benchmark::State& state) {
  if (!filter_log().ready) {
    state.SkipWithError("cannot write the file in /tmp");
    return;
  }
  // Into a file: with its output going to /dev/null grep stops at the first match.
  std::string command = "grep -E -c '" + std::string(FILTER_PATTERN) + "' " + filter_log().path +
                        " >/tmp/yvn_bench_line_filter_count";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

// Wall time is needed because grep works in a child process, whose CPU time is not the benchmark's
// own. The in-process searches use it too, to be comparable. Five fixed iterations bound a run in
// which each pass reads about 200 MB.
BENCHMARK(BM_LineSearchEveryMatch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LineSearchEveryMatchGrep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LineSearchIcase)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LineSearchIcaseGrep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
