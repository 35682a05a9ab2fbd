// Console stop requests on POSIX: SIGINT and SIGTERM are blocked and taken with sigwait, so the
// stop runs in the main thread rather than in a signal handler.
#include "yelvan_agent/stop_signal.h"

#include <pthread.h>
#include <signal.h>

static sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void install_signal_handlers() {
  // Threads started later inherit the mask, so the signals always reach the waiting main thread.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}
