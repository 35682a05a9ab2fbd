// Throughput of vfs.file.md5sum and vfs.file.cksum on a 1 GiB file and of vfs.file.regexp on a
// 200 MB log, each beside the system's md5sum, cksum and grep -E -m1 on the same file in the same
// run; and the whole-item latency of system.run[echo x]. The files are written to /tmp on first
// use and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

constexpr uint64_t DIGEST_FILE_SIZE = uint64_t{1} << 30;
constexpr uint64_t LOG_FILE_SIZE = 200u * 1000 * 1000;
// Only the last line of the log matches, for the agent and for grep alike.
constexpr const char* LOG_PATTERN = "FATAL [a-z]+ quota";
constexpr const char* LOG_LAST_LINE = "2015-01-01 00:00:00.000 [main] FATAL disk quota exceeded\n";

// The benchmark files, written once and removed when the program ends.
struct BenchFiles {
  std::string digest = "/tmp/yvn_bench_digest.bin";
  std::string log = "/tmp/yvn_bench_log.txt";
  bool ready = false;

  BenchFiles() { ready = write_digest_file() && write_log_file(); }
  ~BenchFiles() {
    std::remove(digest.c_str());
    std::remove(log.c_str());
  }

  bool write_digest_file() const {
    FILE* f = std::fopen(digest.c_str(), "wb");
    if (f == nullptr) return false;
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9e3779b97f4a7c15u;
    bool ok = true;
    for (uint64_t written = 0; ok && written < DIGEST_FILE_SIZE; written += 8 * block.size()) {
      for (uint64_t& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      ok = std::fwrite(block.data(), 8, block.size(), f) == block.size();
    }
    return std::fclose(f) == 0 && ok;
  }

  bool write_log_file() const {
    FILE* f = std::fopen(log.c_str(), "wb");
    if (f == nullptr) return false;
    static const char* const levels[] = {"info", "debug", "warning", "error"};
    std::string chunk;
    uint64_t written = 0;
    bool ok = true;
    for (uint64_t n = 0; ok && written < LOG_FILE_SIZE; ++n) {
      char line[160];
      int len = std::snprintf(line, sizeof line,
                              "2015-01-01 %02u:%02u:%02u.%03u [worker-%02u] %s request %llu "
                              "handled in %u ms\n",
                              unsigned(n / 3600000 % 24), unsigned(n / 60000 % 60),
                              unsigned(n / 1000 % 60), unsigned(n % 1000), unsigned(n % 16),
                              levels[n % 4], static_cast<unsigned long long>(n * 7919),
                              unsigned(n % 997));
      chunk.append(line, static_cast<size_t>(len));
      if (chunk.size() >= (1 << 20)) {
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
        written += chunk.size();
        chunk.clear();
      }
    }
    chunk += LOG_LAST_LINE;
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    return std::fclose(f) == 0 && ok;
  }

  uint64_t log_size() const {
    FILE* f = std::fopen(log.c_str(), "rb");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    return size < 0 ? 0 : static_cast<uint64_t>(size);
  }
};

BenchFiles& files() {
  static BenchFiles instance;
  return instance;
}

void evaluate(benchmark::State& state, const std::string& key, uint64_t bytes) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  // Other benchmarks load and free the registry as well.
  load_metric_tables();
  // Evaluations run for seconds here; the budget must not cut them short.
  item_settings.timeout = 30;
  item_settings.enable_remote_commands = 1;
  ITEM_RESULT result;
  for (auto _ : state) {
    if (evaluate_item(key, 0, &result) != SUCCEED) {
      state.SkipWithError(("not supported: " + key).c_str());
      break;
    }
  }
  state.SetLabel(result.value_types & RESULT_UINT ? std::to_string(result.uint_value)
                                                  : result.string_value);
  free_item_result(&result);
  free_metric_list();
  item_settings = ITEM_SETTINGS();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void run_tool(benchmark::State& state, const std::string& command, uint64_t bytes) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  for (auto _ : state) {
    if (std::system((command + " >/dev/null").c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Md5sumItem(benchmark::State& state) {
  evaluate(state, "vfs.file.md5sum[" + files().digest + "]", DIGEST_FILE_SIZE);
}
void BM_Md5sumTool(benchmark::State& state) {
  run_tool(state, "md5sum " + files().digest, DIGEST_FILE_SIZE);
}
void BM_CksumItem(benchmark::State& state) {
  evaluate(state, "vfs.file.cksum[" + files().digest + "]", DIGEST_FILE_SIZE);
}
void BM_CksumTool(benchmark::State& state) {
  run_tool(state, "cksum " + files().digest, DIGEST_FILE_SIZE);
}
void BM_RegexpLastLineItem(benchmark::State& state) {
  evaluate(state, "vfs.file.regexp[" + files().log + "," + LOG_PATTERN + "]", files().log_size());
}
void BM_RegexpLastLineGrep(benchmark::State& state) {
  run_tool(state, "grep -E -m1 '" + std::string(LOG_PATTERN) + "' " + files().log,
           files().log_size());
}
// An alternation at the top: the search looks for the text of either alternative.
void BM_RegexpLastLineNoLiteralItem(benchmark::State& state) {
  evaluate(state, "vfs.file.regexp[" + files().log + ",FATAL [a-z]+ quota|PANIC [a-z]+ quota]",
           files().log_size());
}
// The whole evaluation: key parsing, the registry, starting sh, reading its output.
void BM_SystemRunEcho(benchmark::State& state) { evaluate(state, "system.run[echo x]", 0); }

BENCHMARK(BM_Md5sumItem)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Md5sumTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CksumItem)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CksumTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RegexpLastLineItem)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RegexpLastLineNoLiteralItem)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_RegexpLastLineGrep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SystemRunEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
