// The running agent: start-up, the worker threads and their table, the running flag every worker
// loop tests, the stop request that wakes them, and the orderly stop.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <variant>

#include "yvnlog/log.h"

struct TCP_SOCKET;
struct ACTIVE_SERVER;

// 1 from program start; 0 once a stop has been asked for. Worker loops run while it is 1.
extern std::atomic<int> agent_running;

// Opens the log and the listening sockets, registers the configured counters, user parameters and
// aliases, starts the workers and waits until one of them ends or a stop signal arrives. Does not
// return: the process ends through yvn_on_exit.
[[noreturn]] void run_agent();

// Asks every thread to stop: sets agent_running to 0 and wakes at once every thread pausing in
// agent_sleep and the main thread's wait. Workers blocked on a socket notice it within a second.
// Safe from any thread, also a console control handler or the service control handler.
void request_agent_stop();

// Pauses the calling worker for `ms` milliseconds, or less when a stop is requested meanwhile.
// Returns 1 while the agent is still running, else 0.
int agent_sleep(int ms);

// A stop signal taken by the main thread (SIGINT or SIGTERM; on Windows also a console control
// event): requests the stop, logs "Got signal. Exiting ..." and ends through yvn_on_exit. Other
// signals are ignored.
void handle_stop_signal(int sig);

// Waits up to 1000 ms for the workers, then wakes and joins every one of them, logs the stop
// banner, closes the log and releases the registries. Meant to follow request_agent_stop. Safe to
// call twice and from two threads: the second call only logs the banner (to standard error).
void release_agent_resources();

// Logs "yvn_on_exit() called" (debug), calls release_agent_resources and ends the process with
// exit status 0.
[[noreturn]] void yvn_on_exit();

// Names what a worker is doing ("listener #1 [waiting for connection]"). Nothing is shown on
// any platform for now; the calls mark the states.
void set_status_title(const char* format, ...) YVN_PRINTF(1, 2);

// What a worker gets at start; it owns the record and drops it once it has taken what it needs.
struct THREAD_ARGS {
  int thread_number = 0;  // position in the thread table, 0 for the collector
  int kind_number = 0;    // 1-based among the threads of its kind
  // Nothing for the collector, the listening record for a listener, the server entry for an
  // active-checks thread. Both belong to run_agent and outlive the workers.
  std::variant<std::monostate, const TCP_SOCKET*, const ACTIVE_SERVER*> payload;
};

// A worker's body; the result is its exit code. It must not throw (an escaping exception is
// logged and ends the thread with exit code 1).
using THREAD_FUNC = int (*)(std::unique_ptr<THREAD_ARGS> args);

// One started worker.
struct AGENT_THREAD {
  std::thread thread;
  int thread_number = 0;
  std::atomic<int> ended{0};
  unsigned long exit_code = 0;
};

// Starts `func` with `args` at once. nullptr after writing "failed to create a thread: %s" with
// yvn_error.
std::unique_ptr<AGENT_THREAD> start_thread(THREAD_FUNC func, std::unique_ptr<THREAD_ARGS> args);

// Waits for the thread without time limit and drops it; returns its exit code (0 for an empty
// entry, or after "Error on thread waiting. [%s]" with yvn_error when it cannot be joined).
unsigned long wait_thread(std::unique_ptr<AGENT_THREAD>& thread);
