// The connection of an active-checks thread to its server: connect, send one framed message and
// receive the answer, with a receive that gives up within half a second once the agent stops.
#pragma once

#include <cstdint>
#include <string_view>

#include "yvncomms/comms.h"

// The failure text of an exchange whose server closed the connection without a byte of answer:
// nothing says it has taken what was sent.
constexpr const char* ACTIVE_NO_ANSWER = "connection closed by the server without an answer";

// True once the agent stops: no new exchange is started then, as its answer could not be waited
// for (the server would get the same values again at the next start).
bool active_stopping();

// Connects to host:port from SourceIP with `timeout` seconds for the connection attempt and for
// each later send and receive. SUCCEED, or FAIL with the reason in yvn_tcp_last_error.
int active_connect(TCP_SOCKET& sock, std::string_view host, uint16_t port, int timeout);

// yvn_tcp_recv with no new time-out, except that once agent_running is no longer 1 the wait for
// the server's bytes lasts one second more at most (then FAIL, "interrupted" in
// yvn_tcp_last_error). The whole message is bounded by the connection's time-out, as with
// yvn_tcp_recv.
int active_recv(TCP_SOCKET& sock, char** out, int flags);
