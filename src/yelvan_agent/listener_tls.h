// The listener's side of TLS: what the first byte of a connection says it is, and the TLS state
// of one accepted connection (its first record, then its session), stepped by the listener's
// poll loop. A connection's TLS state belongs to the listener thread that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "yvncomms/comms.h"
#include "yvntls/tls.h"

// What the listener does with a connection, told by its first byte.
enum FIRST_BYTE_DECISION {
  FIRST_BYTE_PLAIN,          // a plain or framed request: read it as before
  FIRST_BYTE_TLS,            // a TLS client hello: handshake first
  FIRST_BYTE_REFUSED_PLAIN,  // a plain request where TLSAccept takes TLS only
  FIRST_BYTE_REFUSED_TLS,    // a TLS client where TLSAccept takes no TLS kind
};

// The decision for `first_byte` under the kinds `accept` of TLSAccept.
FIRST_BYTE_DECISION decide_first_byte(unsigned char first_byte, int accept);

// The text of a refusal (for "Process listener error: %s"), naming the peer.
std::string first_byte_refusal(FIRST_BYTE_DECISION decision, const char* peer_ip);

// Whether the listener looks at first bytes at all: only when TLSAccept is given, so that an
// agent without TLS settings reads every connection as before.
bool listener_tells_first_byte();

// The TLS state of one accepted connection: first its client hello is collected (no session
// yet), then the session is set up and its handshake stepped, then requests are read through it.
class PASSIVE_TLS {
 public:
  PASSIVE_TLS(const TCP_SOCKET& sock, std::shared_ptr<const TLS_CONTEXT> context);

  // Goes on with the hello and the handshake as far as the peer's bytes allow: TLS_DONE once the
  // session is up, TLS_WANT_READ / TLS_WANT_WRITE, or TLS_FAILED with last_error().
  TLS_STATUS handshake_step();
  // The session's bytes as a stream that never waits (for yvn_tcp_recv_continue); after
  // handshake_step gave TLS_DONE.
  TCP_STREAM& stream();
  // Sends `text` framed through the session, within `timeout` seconds.
  int send_framed(std::string_view text, int timeout);
  // Tells the peer the session ends (no wait).
  void close_notify();
  // The reason of the last failure.
  const std::string& last_error() const;

 private:
  const TCP_SOCKET& sock_;
  std::shared_ptr<const TLS_CONTEXT> context_;
  TLS_SOCKET_TRANSPORT socket_transport_;
  TLS_HELLO_READER hello_;
  std::optional<TLS_REPLAY_TRANSPORT> transport_;
  std::optional<TLS_SESSION> session_;
  std::optional<TLS_STREAM> stream_;
  std::string error_;
};
