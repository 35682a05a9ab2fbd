// The connection of an active-checks thread to its server, with a receive the agent's stop ends.
#include "yelvan_agent/active/active_net.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "yelvan_agent/config.h"
#include "yelvan_agent/daemon.h"

namespace {

using CLOCK = std::chrono::steady_clock;

// How often a waiting receive looks at agent_running, and how long it still waits once the agent
// stops.
constexpr int STOP_CHECK_MS = 200;
constexpr int STOP_GRACE_MS = 1000;

// The connection as a stream whose reads wait in short slices, so that a server that stalls
// cannot hold the thread long past a stop request: once the agent stops, the answer gets one more
// second (enough for a server that is answering, so that values it has taken are not sent again)
// and no more. The whole message keeps the connection's time-out.
struct STOPPABLE_STREAM : TCP_STREAM {
  const TCP_SOCKET& sock;
  bool bounded;
  CLOCK::time_point deadline;
  bool stopping = false;

  explicit STOPPABLE_STREAM(const TCP_SOCKET& s)
      : sock(s), bounded(s.timeout > 0), deadline(CLOCK::now() + std::chrono::seconds(s.timeout)) {}

  long read(char* buf, size_t size, int* error) override {
    const YVN_SOCKET one[1] = {sock.socket.get()};
    for (;;) {
      if (!stopping && 1 != agent_running) {
        stopping = true;
        const CLOCK::time_point last_chance =
            CLOCK::now() + std::chrono::milliseconds(STOP_GRACE_MS);
        if (!bounded || last_chance < deadline) deadline = last_chance;
        bounded = true;
      }
      int slice = STOP_CHECK_MS;
      if (bounded) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - CLOCK::now()).count();
        if (left <= 0) {
          *error = net_error_code(stopping ? NET_ERR_INTERRUPTED : NET_ERR_TIMED_OUT);
          return -1;
        }
        slice = static_cast<int>(std::min<long long>(left, slice));
      }
      size_t ready = 0;
      const int rc = net_wait(one, false, slice, &ready);
      if (rc > 0) break;
      if (rc < 0) {
        const int err = net_last_error();
        if (net_error_is(err, NET_ERR_INTERRUPTED)) continue;
        *error = err;
        return -1;
      }
    }
    const long n = net_recv(sock.socket.get(), buf, size);
    if (n < 0) *error = net_last_error();
    return n;
  }

  const char* peer_ip() override { return yvn_tcp_peer_ip(sock); }
};

}  // namespace

bool active_stopping() { return 1 != agent_running; }

int active_connect(TCP_SOCKET& sock, std::string_view host, uint16_t port, int timeout) {
  std::optional<std::string_view> source_ip;
  if (agent_config.source_ip && !agent_config.source_ip->empty()) {
    source_ip = *agent_config.source_ip;
  }
  return yvn_tcp_connect(sock, source_ip, host, port, timeout);
}

int active_recv(TCP_SOCKET& sock, char** out, int flags) {
  STOPPABLE_STREAM stream(sock);
  return yvn_tcp_recv_stream(sock, stream, out, flags);
}
