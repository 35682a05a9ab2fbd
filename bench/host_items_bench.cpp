// Host items on Linux: proc.num with 500 extra processes running, the two discovery items, and
// net.tcp.listen, each a whole evaluation through evaluate_item.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "yvnsysinfo/sysinfo.h"

namespace {

// 500 sleeping children for the life of the benchmark that needs them.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; i++) {
      pid_t pid = fork();
      if (pid == 0) {
        // Exec replaces the child's program image, so the next line is reached only when exec
        // fails. There, _exit ends the child at once, without running the exit handlers and stream
        // flushes it inherited from the benchmark.
        execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
        _exit(127);
      }
      // A failed fork returns -1 and must stay out of the list: kill(-1, SIGKILL) would signal
      // every process this user may signal.
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    // All are killed before the first wait, since waiting on a live child would block until its
    // 120 seconds are up. The waits then reap the zombies.
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void evaluate_loop(benchmark::State& state, const char* key) {
  load_metric_tables();
  for (auto _ : state) {
    ITEM_RESULT result;
    benchmark::DoNotOptimize(evaluate_item(key, 0, &result));
  }
  free_metric_list();
}

void BM_HostProcNum500(benchmark::State& state) {
  // Forking happens before the timed loop and killing after it, so neither is measured.
  Sleepers sleepers(500);
  evaluate_loop(state, "proc.num[sleep]");
}
BENCHMARK(BM_HostProcNum500)->Unit(benchmark::kMillisecond);

void BM_HostFsDiscovery(benchmark::State& state) { evaluate_loop(state, "vfs.fs.discovery"); }
BENCHMARK(BM_HostFsDiscovery)->Unit(benchmark::kMicrosecond);

void BM_HostIfDiscovery(benchmark::State& state) { evaluate_loop(state, "net.if.discovery"); }
BENCHMARK(BM_HostIfDiscovery)->Unit(benchmark::kMicrosecond);

void BM_HostTcpListen(benchmark::State& state) { evaluate_loop(state, "net.tcp.listen[10050]"); }
BENCHMARK(BM_HostTcpListen)->Unit(benchmark::kMicrosecond);

void BM_HostMemory(benchmark::State& state) { evaluate_loop(state, "vm.memory.size[pused]"); }
BENCHMARK(BM_HostMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
