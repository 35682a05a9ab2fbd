// Log file reading: a 200 MB log read and filtered with a regular expression, budgets lifted,
// beside grep -E -c on the same file in the same run; and one check of a logrt[] directory of
// 10,000 files that have not changed since the previous check. The files are written to /tmp on
// first use and removed at exit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "yelvan_agent/logfiles/log_reader.h"
#include "yelvan_agent/logfiles/logrt.h"
#include "yvncommon/common.h"

namespace {

constexpr uint64_t LOG_SIZE = 200u * 1000 * 1000;
constexpr int DIRECTORY_FILES = 10000;
// About one line in forty matches.
constexpr const char* PATTERN = "ERROR [a-z]+ request [0-9]*7 ";

struct LogBenchFiles {
  std::string log = "/tmp/yvn_bench_logfiles.log";
  std::string dir = "/tmp/yvn_bench_logrt_dir/";
  bool ready = false;

  LogBenchFiles() { ready = write_log() && write_directory(); }
  ~LogBenchFiles() {
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    std::filesystem::remove_all(dir, ignored);
  }

  bool write_log() const {
    FILE* f = std::fopen(log.c_str(), "wb");
    if (f == nullptr) return false;
    static const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    static const char* const parts[] = {"disk", "net", "auth", "cache", "queue"};
    std::string chunk;
    uint64_t written = 0;
    bool ok = true;
    for (uint64_t n = 0; ok && written < LOG_SIZE; ++n) {
      char line[160];
      const int len = std::snprintf(
          line, sizeof line, "2026-12-24 %02u:%02u:%02u.%03u %s %s request %llu took %u ms\n",
          unsigned(n / 3600000 % 24), unsigned(n / 60000 % 60), unsigned(n / 1000 % 60),
          unsigned(n % 1000), levels[n % 4], parts[n % 5], static_cast<unsigned long long>(n),
          unsigned(n % 997));
      chunk.append(line, static_cast<size_t>(len));
      if (chunk.size() >= (1 << 20)) {
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
        written += chunk.size();
        chunk.clear();
      }
    }
    ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    return std::fclose(f) == 0 && ok;
  }

  bool write_directory() const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    for (int i = 0; i < DIRECTORY_FILES; i++) {
      FILE* f = std::fopen((dir + "app.log." + std::to_string(i)).c_str(), "wb");
      if (f == nullptr) return false;
      std::fprintf(f, "line of file %d\n", i);
      std::fclose(f);
    }
    // One modification time for all: every file stays in the list from check to check.
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (int i = 0; i < DIRECTORY_FILES; i++) {
      std::filesystem::last_write_time(dir + "app.log." + std::to_string(i), when, ec);
      if (ec) return false;
    }
    return true;
  }
};

LogBenchFiles& files() {
  static LogBenchFiles instance;
  return instance;
}

uint64_t accepted = 0;

int discard_value(const char*, unsigned short, const char*, const char*, const char*,
                  const uint64_t*, const int*, const unsigned long*, const char*,
                  const unsigned short*, const unsigned long*, unsigned char) {
  accepted++;
  return SUCCEED;
}

void BM_LogReadFilter(benchmark::State& state) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  const std::vector<GLOBAL_REGEXP> regexps;
  for (auto _ : state) {
    uint64_t lastlogsize = 0;
    unsigned char skip_old = 0;
    int in_large_record = 0, incomplete = 0;
    int p_count = INT_MAX, s_count = INT_MAX;
    accepted = 0;
    if (SUCCEED != process_log(files().log.c_str(), &lastlogsize, nullptr, &skip_old,
                               &in_large_record, &incomplete, "", regexps, PATTERN, "", &p_count,
                               &s_count, discard_value, "", 0, "", "")) {
      state.SkipWithError("process_log failed");
      break;
    }
  }
  state.SetLabel(std::to_string(accepted) + " lines matched");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

void BM_LogGrepCount(benchmark::State& state) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  // Into a file: with its output going to /dev/null grep stops at the first match.
  const std::string command =
      "grep -E -c '" + std::string(PATTERN) + "' " + files().log + " >/tmp/yvn_bench_grep_count";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LOG_SIZE));
}

// A steady check: the list is built and compared with the saved one, nothing is read.
void BM_LogrtDirectoryCheck(benchmark::State& state) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  const std::vector<GLOBAL_REGEXP> regexps;
  uint64_t lastlogsize = 0;
  int mtime = 0, in_large_record = 0, file_id_kind = 0, error_count = 0;
  unsigned char skip_old = 0;
  std::vector<LOGFILE_INFO> logfiles;
  const std::string param = files().dir + "app\\.log\\.[0-9]+";
  const auto check = [&] {
    int p_count = INT_MAX, s_count = INT_MAX;
    process_logrt(1, param.c_str(), &lastlogsize, &mtime, &skip_old, &in_large_record,
                  &file_id_kind, &error_count, &logfiles, "", regexps, "", "", &p_count, &s_count,
                  discard_value, "", 0, "", "");
  };
  check();  // the first check reads every file and saves the list
  for (auto _ : state) check();
  state.SetLabel(std::to_string(logfiles.size()) + " files, errors " + std::to_string(error_count));
}

// The floor of a directory check: only the system calls the list makes for each file (the entry
// read, its status, open, positioning, the head read, the identity, close), none of the agent's
// work, on the same directory.
void BM_LogrtDirectorySystemCalls(benchmark::State& state) {
  if (!files().ready) {
    state.SkipWithError("cannot write the files in /tmp");
    return;
  }
  char head[512];
  size_t opened = 0;
  for (auto _ : state) {
    DIR* dir = opendir(files().dir.c_str());
    if (dir == nullptr) {
      state.SkipWithError("cannot open the directory");
      break;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    opened = 0;
    for (const std::string& name : names) {
      const std::string path = files().dir + name;
      struct stat st;
      if (0 != stat(path.c_str(), &st) || !S_ISREG(st.st_mode)) continue;
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd == -1) continue;
      if (lseek(fd, 0, SEEK_SET) == 0 && read(fd, head, sizeof head) >= 0 && 0 == fstat(fd, &st)) {
        opened++;
      }
      close(fd);
    }
  }
  state.SetLabel(std::to_string(opened) + " files");
}

BENCHMARK(BM_LogReadFilter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LogGrepCount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LogrtDirectoryCheck)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LogrtDirectorySystemCalls)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
