// The listener's side of TLS: the first-byte decision and the TLS state of one connection.
#include "yelvan_agent/listener_tls.h"

#include "yelvan_agent/agent_tls.h"
#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"

FIRST_BYTE_DECISION decide_first_byte(unsigned char first_byte, int accept) {
  const bool tls_accepted = 0 != (accept & (TLS_KIND_PSK | TLS_KIND_CERT));
  if (tls_is_handshake_start(first_byte)) {
    return tls_accepted ? FIRST_BYTE_TLS : FIRST_BYTE_REFUSED_TLS;
  }
  return 0 != (accept & TLS_KIND_UNENCRYPTED) ? FIRST_BYTE_PLAIN : FIRST_BYTE_REFUSED_PLAIN;
}

std::string first_byte_refusal(FIRST_BYTE_DECISION decision, const char* peer_ip) {
  return yvn_format("connection from \"%s\" rejected: %s connections are not accepted", peer_ip,
                    FIRST_BYTE_REFUSED_TLS == decision ? "TLS" : "unencrypted");
}

bool listener_tells_first_byte() { return agent_config.tls.accept.has_value(); }

PASSIVE_TLS::PASSIVE_TLS(const TCP_SOCKET& sock, std::shared_ptr<const TLS_CONTEXT> context)
    : sock_(sock), context_(std::move(context)), socket_transport_(sock.socket.get()) {}

TLS_STATUS PASSIVE_TLS::handshake_step() {
  if (!session_) {
    const TLS_STATUS hello = hello_.read(socket_transport_, &error_);
    if (TLS_DONE != hello) return hello;
    transport_.emplace(socket_transport_, hello_.take());
    session_.emplace(context_, *transport_);
  }
  return session_->handshake_step();
}

TCP_STREAM& PASSIVE_TLS::stream() {
  if (!stream_) stream_.emplace(*session_, sock_, std::nullopt);
  return *stream_;
}

int PASSIVE_TLS::send_framed(std::string_view text, int timeout) {
  TCP_WAITER waiter;
  return session_->write_all(sock_.socket.get(), yvn_tcp_frame(text),
                             TCP_DEADLINE::after_seconds(timeout), waiter);
}

void PASSIVE_TLS::close_notify() {
  if (session_) session_->close_notify();
}

const std::string& PASSIVE_TLS::last_error() const {
  return session_ && !session_->last_error().empty() ? session_->last_error() : error_;
}
