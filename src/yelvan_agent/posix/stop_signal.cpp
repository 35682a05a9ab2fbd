// Console stop requests on POSIX: SIGINT and SIGTERM are blocked in every thread and taken with
// sigwait by one watcher thread, so nothing runs inside a signal handler.
#include "yelvan_agent/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "yvnlog/log.h"

namespace {

// Never destroyed: the process may end with exit() anywhere while the watcher still runs.
std::thread& watcher = *std::make_unique<std::thread>().release();
std::atomic<bool> watcher_quit{false};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void watch_stop_signals(STOP_SIGNAL_CALLBACK on_signal) {
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // remove_signal_handlers wakes this thread with a signal of the set to let it end.
    if (watcher_quit.load()) return;
    on_signal(sig);
  }
}

}  // namespace

void install_signal_handlers(STOP_SIGNAL_CALLBACK on_signal) {
  if (watcher.joinable()) return;
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_quit = false;
  try {
    watcher = std::thread(watch_stop_signals, on_signal);
  } catch (const std::system_error& e) {
    // Without the watcher the signals stay blocked and pending: the agent can then still be
    // stopped by other means, and the failure is visible.
    yvn_error("failed to create a thread: %s", errno_text(e.code().value()));
  }
}

void remove_signal_handlers() {
  if (!watcher.joinable()) return;
  watcher_quit = true;
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
}
