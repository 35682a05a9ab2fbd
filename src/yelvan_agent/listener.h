// Passive checks: the listener threads. Each accepts connections from the hosts named in Server
// only, waits for the requests of many connections at once, and evaluates and answers each one,
// framed, once it has come in whole.
#pragma once

#include <cstddef>
#include <memory>

#include "yelvan_agent/daemon.h"

struct TCP_SOCKET;
class PASSIVE_TLS;

// Connections one listener thread keeps waiting for their requests; past it the oldest is dropped.
constexpr size_t LISTENER_MAX_WAITING = 1024;

// The body of a listener thread (payload: the listening record, which it copies); returns 0 once
// the agent stops. Every connection gets Timeout seconds from its accept for its request (then
// "Process listener error: %s" at LOG_LEVEL_DEBUG) and Timeout for the answer.
int listener_thread(std::unique_ptr<THREAD_ARGS> args);

// Evaluates the request `command` that came in whole on `sock` (its text in the record's buffer;
// trailing line ends are cut off in place) and sends the value framed. Failures are logged at
// LOG_LEVEL_DEBUG.
void process_listener(TCP_SOCKET& sock, char* command);
// The same for a request that came through TLS: the value goes back through `tls` (none: plain).
void process_listener(TCP_SOCKET& sock, char* command, PASSIVE_TLS* tls);

// Counts one more consecutive failure of the listener loop in *error_count. Past 1001 failures it
// logs "Too many consecutive errors on accept() call." (warning), starts again from 0 and returns
// 1; otherwise it returns 0.
int count_listener_error(int* error_count);

// Makes every serving listener stop waiting for requests within YVN_TCP_STOP_CHECK_MS and end,
// as agent_running dropping does. For the stop only.
void interrupt_listeners();

// Sets the number of connections a listener keeps waiting (0: LISTENER_MAX_WAITING), for tests.
void set_listener_max_waiting(size_t count);
