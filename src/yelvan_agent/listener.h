// Passive checks: the listener threads. Each accepts connections from the hosts named in Server
// only, waits for the requests of many connections at once, and evaluates and answers each one,
// framed, once it has come in whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "yelvan_agent/daemon.h"
#include "yvnsysinfo/sysinfo.h"

struct TCP_SOCKET;
class PASSIVE_TLS;

// Connections all listener threads together keep waiting for their requests, each thread its
// share; past it a thread drops its oldest. The descriptor limit may bound them further.
constexpr size_t LISTENER_MAX_WAITING = 8192;

// Bytes of a request a listener stores: the longest key with its line end and more, so that a
// longer request is known to be one and refused. What comes beyond is read, not stored.
constexpr uint64_t LISTENER_KEPT_REQUEST = ITEM_KEY_MAX_LEN + 16;

// Bytes the growing buffers of requests that are not yet whole may hold in all listener threads
// together: 256 requests of the longest key at once. A request whose buffer would pass it drops
// the largest of its thread's requests not yet whole (newest first among equals), which may be
// itself. Requests of up to 2047 bytes, the usual ones, take nothing from it.
constexpr uint64_t LISTENER_REQUEST_BUDGET = 32 * 1024 * 1024;

// The body of a listener thread (payload: the listening record, which it copies); returns 0 once
// the agent stops. Every connection gets Timeout seconds from its accept for its request (then
// "Process listener error: %s" at LOG_LEVEL_DEBUG) and Timeout for the answer.
int listener_thread(std::unique_ptr<THREAD_ARGS> args);

// Evaluates the request `command` that came in whole on `sock` (its text in the record's buffer;
// trailing line ends are cut off in place) and sends the value framed. Failures are logged at
// LOG_LEVEL_DEBUG. A request `cut` to its first LISTENER_KEPT_REQUEST bytes keeps its line ends:
// longer than any key, it is refused as such. A request that came through TLS gets its value
// back through `tls` (none: plain).
void process_listener(TCP_SOCKET& sock, char* command, bool cut = false,
                      PASSIVE_TLS* tls = nullptr);

// Counts one more consecutive failure of the listener loop in *error_count. Past 1001 failures it
// logs "Too many consecutive errors on accept() call." (warning), starts again from 0 and returns
// 1; otherwise it returns 0.
int count_listener_error(int* error_count);

// Makes every serving listener stop waiting for requests within YVN_TCP_STOP_CHECK_MS and end,
// as agent_running dropping does. For the stop only.
void interrupt_listeners();

// The connections each of `threads` listener threads keeps waiting: its share of
// LISTENER_MAX_WAITING, and within a descriptor limit (-1: none) only as many as leave a reserve
// for what else the agent opens (its log file, commands, files read by items, active checks, the
// listening sockets and the threads' own), at least one.
size_t listener_waiting_bound(long descriptor_limit, int threads, int other_threads,
                              int listening_sockets);

// Sets the number of connections each listener keeps waiting (0: listener_waiting_bound), for
// tests.
void set_listener_max_waiting(size_t count);
// Sets the bytes of the listeners' budget for requests not yet whole (0: LISTENER_REQUEST_BUDGET),
// for tests; only while no listener runs.
void set_listener_request_budget(uint64_t bytes);
