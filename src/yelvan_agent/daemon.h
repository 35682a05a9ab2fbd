// The running agent: start-up in the console or under the service manager, the running flag
// every worker loop tests, and the orderly stop.
#pragma once

#include <atomic>

// 1 from program start; set to 0 to ask every thread to stop.
extern std::atomic<int> agent_running;

// Opens the log, registers the configured counters, user parameters and aliases, and serves until
// a stop request. Does not return: the process ends through yvn_on_exit.
[[noreturn]] void run_agent();

// Stop request by SIGINT or SIGTERM (on Windows also a console control event): clears
// agent_running, logs "Got signal. Exiting ..." and ends through yvn_on_exit. Other signals are
// ignored.
void handle_stop_signal(int sig);

// Stops the workers, logs the stop banner, closes the log and releases the registries. Safe to
// call twice.
void release_agent_resources();

// Releases everything and ends the process with exit status 0.
[[noreturn]] void yvn_on_exit();
