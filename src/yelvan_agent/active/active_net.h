// The exchange of an active-checks thread with its server: connect, send one framed message,
// receive the answer and close, with waits that give up within about a second once the agent
// stops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The failure text of an exchange whose server closed the connection without a byte of answer:
// nothing says it has taken what was sent.
constexpr const char* ACTIVE_NO_ANSWER = "connection closed by the server without an answer";

// True once the agent stops: no new exchange is started then, as its answer could not be waited
// for (the server would get the same values again at the next start).
bool active_stopping();

// One exchange with a server and how it is logged.
struct ACTIVE_EXCHANGE {
  std::string_view host;
  uint16_t port = 0;
  // Seconds for the connection attempt and for each later send and receive.
  int timeout = 0;
  // The debug record before the send: this text, then the request in brackets.
  const char* sending_text = "sending";
  // The debug record before the receive, or none.
  const char* before_read = nullptr;
  // yvn_tcp_recv flags for the answer.
  int recv_flags = 0;
};

// Connects to the server from SourceIP, sends `request` framed, receives the answer into *answer
// and closes. SUCCEED once an answer of at least one byte has arrived; otherwise FAIL with the
// step that failed in *step ("[connect] ", "[send] " or "[recv] ") and its reason in *error.
// Each read of the answer waits `timeout` at most and the whole answer 30 Timeouts; once the
// agent stops, the wait for the answer lasts one second more at most.
int active_exchange(const ACTIVE_EXCHANGE& exchange, std::string_view request, std::string* answer,
                    const char** step, std::string* error);
