// The exchange of an active-checks thread with its server, with a receive the agent's stop ends.
#include "yelvan_agent/active/active_net.h"

#include <algorithm>
#include <optional>

#include "yelvan_agent/agent_tls.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/daemon.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvntls/tls.h"

namespace {

// How long the answer still gets once the agent stops: enough for a server that is answering,
// so that values it has taken are not sent again, and no more.
constexpr int STOP_GRACE_MS = 1000;

int connect_from_source_ip(TCP_SOCKET& sock, std::string_view host, uint16_t port, int timeout) {
  std::optional<std::string_view> source_ip;
  if (agent_config.source_ip && !agent_config.source_ip->empty()) {
    source_ip = *agent_config.source_ip;
  }
  return yvn_tcp_connect(sock, source_ip, host, port, timeout);
}

// An answer may take this many Timeouts in all, so that a server that keeps sending a byte now
// and then cannot hold the thread for ever.
constexpr int ANSWER_CAP_TIMEOUTS = 30;

// Each read of the answer within the connection's time-out, as a server may send a large list
// slowly; the whole answer within the cap; the stop cuts the wait short.
TCP_RECV_LIMITS answer_limits(const TCP_SOCKET& sock) {
  const int cap = std::max(ANSWER_CAP_TIMEOUTS * agent_config.timeout, sock.timeout);
  return TCP_RECV_LIMITS{.message_timeout = cap,
                         .read_timeout = sock.timeout,
                         .waiter = TCP_WAITER([] { return active_stopping(); }, STOP_GRACE_MS)};
}

}  // namespace

bool active_stopping() { return 1 != agent_running; }

namespace {

// The TLS session of one exchange, on the connected socket of `sock`.
class ACTIVE_TLS {
 public:
  explicit ACTIVE_TLS(const TCP_SOCKET& sock)
      : sock_(sock), transport_(sock.socket.get()), session_(agent_tls.client, transport_) {}

  // The handshake within the connection's time-out; the stop cuts it short.
  int handshake(std::string* error) {
    TCP_WAITER waiter([] { return active_stopping(); });
    if (SUCCEED == session_.handshake(sock_.socket.get(),
                                      TCP_DEADLINE::after_seconds(sock_.timeout), waiter)) {
      return SUCCEED;
    }
    *error = session_.last_error();
    return FAIL;
  }
  int send(const std::string& text, std::string* error) {
    TCP_WAITER waiter([] { return active_stopping(); });
    if (SUCCEED == session_.write_all(sock_.socket.get(), yvn_tcp_frame(text),
                                      TCP_DEADLINE::after_seconds(sock_.timeout), waiter)) {
      return SUCCEED;
    }
    *error = session_.last_error();
    return FAIL;
  }
  int recv(TCP_SOCKET& sock, char** out, int flags, std::string* error) {
    TLS_STREAM stream(session_, sock, answer_limits(sock));
    const int received = yvn_tcp_recv_stream(sock, stream, out, flags);
    // A failure of TLS itself says more than the socket error the stream stands it for.
    if (received < 0 && !session_.last_error().empty()) *error = session_.last_error();
    return received;
  }
  ~ACTIVE_TLS() { session_.close_notify(); }

 private:
  const TCP_SOCKET& sock_;
  TLS_SOCKET_TRANSPORT transport_;
  TLS_SESSION session_;
};

}  // namespace

int active_exchange(const ACTIVE_EXCHANGE& exchange, std::string_view request, std::string* answer,
                    const char** step, std::string* error) {
  int ret = FAIL;
  error->clear();
  *step = "[connect] ";
  TCP_SOCKET sock;
  if (SUCCEED == connect_from_source_ip(sock, exchange.host, exchange.port, exchange.timeout)) {
    std::optional<ACTIVE_TLS> tls;
    if (agent_tls.client) tls.emplace(sock);
    if (!tls || SUCCEED == tls->handshake(error)) {
      const std::string text(request);
      yvn_log(LOG_LEVEL_DEBUG, "%s [%s]", exchange.sending_text, text.c_str());
      *step = "[send] ";
      if (tls ? SUCCEED == tls->send(text, error)
              : SUCCEED == yvn_tcp_send(sock, text, YVN_TCP_FRAMED, 0)) {
        *step = "[recv] ";
        if (nullptr != exchange.before_read) yvn_log(LOG_LEVEL_DEBUG, "%s", exchange.before_read);
        char* received_text = nullptr;
        const int received = tls ? tls->recv(sock, &received_text, exchange.recv_flags, error)
                                 : yvn_tcp_recv_limited(sock, &received_text, exchange.recv_flags,
                                                        answer_limits(sock));
        if (received > 0) {
          if (TCP_BUF_DYNAMIC == sock.buf_kind) {
            *answer = std::move(sock.dynamic_buf);
          } else {
            answer->assign(received_text);
          }
          ret = SUCCEED;
        } else if (0 == received) {
          *error = ACTIVE_NO_ANSWER;
        }
      }
    }
    tls.reset();
    yvn_tcp_close(sock);
  }
  if (SUCCEED != ret && error->empty()) *error = yvn_tcp_last_error();
  return ret;
}
