// Passive checks: the listener threads. Each serves one request per connection, from the hosts
// named in Server only, and answers it framed.
#pragma once

#include <memory>

#include "yelvan_agent/daemon.h"

struct TCP_SOCKET;

// The body of a listener thread (payload: the listening record, which it copies); returns 0 once
// the agent stops.
int listener_thread(std::unique_ptr<THREAD_ARGS> args);

// Serves one accepted, allowed connection: reads one request (plain or framed) within Timeout,
// evaluates it and sends the value framed. Failures are logged at LOG_LEVEL_DEBUG.
void process_listener(TCP_SOCKET& sock);

// Counts one more consecutive failure of the listener loop in *error_count. Past 1001 failures it
// logs "Too many consecutive errors on accept() call." (warning), starts again from 0 and returns
// 1; otherwise it returns 0.
int count_listener_error(int* error_count);

// Makes every serving listener give up the request it is waiting for within a quarter of a second,
// so that a peer that sends nothing cannot hold up the stop for its time-out. For the stop only:
// those listeners read nothing more.
void interrupt_listeners();
