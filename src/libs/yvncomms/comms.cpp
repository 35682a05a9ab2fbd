// The TCP transport: listening, accepting, peer checks, connecting, framed and plain messages.
// The last-error text and the peer-address text are per thread; nothing else is shared except
// the listening sockets, which threads only wait and accept on.
#include "yvncomms/comms.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

using CLOCK = std::chrono::steady_clock;

// Listener threads notice a stop request this often while they wait for connections.
constexpr int ACCEPT_WAIT_SLICE_MS = 500;

thread_local char tcp_error[YVN_TCP_LAST_ERROR_SIZE];
thread_local char tcp_peer_ip[64];
thread_local bool tcp_accept_interrupted = false;

void set_error(const char* format, ...) YVN_PRINTF(1, 2);
void set_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(tcp_error, sizeof(tcp_error), format, args);
  va_end(args);
}

void startup() {
  int rc = net_startup();
  if (0 != rc) set_error("WSAStartup() failed: %s", net_error_text(rc));
}

int seconds_to_ms(int seconds) {
  if (seconds <= 0) return 0;
  return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

void apply_timeout(TCP_SOCKET& sock, int timeout) {
  sock.timeout = timeout;
  int ms = seconds_to_ms(timeout);
  if (0 != net_set_receive_timeout(sock.socket.get(), ms)) {
    set_error("setsockopt() failed: %s", net_error_text(net_last_error()));
  }
  if (0 != net_set_send_timeout(sock.socket.get(), ms)) {
    set_error("setsockopt() failed: %s", net_error_text(net_last_error()));
  }
}

// The end of a whole operation bounded by the record's time-out (none when it is 0).
struct DEADLINE {
  bool set = false;
  CLOCK::time_point at;

  explicit DEADLINE(int timeout_seconds) {
    if (timeout_seconds > 0) {
      set = true;
      at = CLOCK::now() + std::chrono::seconds(timeout_seconds);
    }
  }
  // Milliseconds left, rounded up so that a wait never spins on 0; 0 once it has passed.
  int remaining_ms() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - CLOCK::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
};

// Waits until the socket can be read (or written) before the deadline. 0 or -1 with *error.
int wait_ready(YVN_SOCKET s, bool for_write, const DEADLINE& deadline, int* error) {
  YVN_SOCKET one[1] = {s};
  for (;;) {
    int left = deadline.remaining_ms();
    if (0 == left) {
      *error = net_error_code(NET_ERR_TIMED_OUT);
      return -1;
    }
    size_t ready = 0;
    int rc = net_wait(one, for_write, left, &ready);
    if (rc > 0) return 0;
    if (0 == rc) continue;
    int err = net_last_error();
    if (!net_error_is(err, NET_ERR_INTERRUPTED)) {
      *error = err;
      return -1;
    }
  }
}

// The record's connection as a stream. A peer that trickles bytes cannot stretch the message
// beyond the time-out: every read waits only for what is left of it.
struct SOCKET_STREAM : TCP_STREAM {
  const TCP_SOCKET& sock;
  DEADLINE deadline;

  explicit SOCKET_STREAM(const TCP_SOCKET& s) : sock(s), deadline(s.timeout) {}

  long read(char* buf, size_t size, int* error) override {
    // Without a connection there is nothing to wait for: the receive reports the system's error.
    if (deadline.set && sock.socket.valid() &&
        0 != wait_ready(sock.socket.get(), false, deadline, error)) {
      return -1;
    }
    long n = net_recv(sock.socket.get(), buf, size);
    if (n < 0) *error = net_last_error();
    return n;
  }
  const char* peer_ip() override { return yvn_tcp_peer_ip(sock); }
};

int send_all(TCP_SOCKET& sock, const char* data, size_t size, const DEADLINE& deadline) {
  YVN_SOCKET s = sock.socket.get();
  bool trimmed = false;
  int rc = SUCCEED;
  while (size > 0) {
    if (deadline.set) {
      // Each send call may block for the socket's whole send time-out; cut it to what is left.
      int left = deadline.remaining_ms();
      if (0 == left) {
        set_error("YVN_TCP_WRITE() failed: %s", net_error_text(net_error_code(NET_ERR_TIMED_OUT)));
        rc = FAIL;
        break;
      }
      if (left < seconds_to_ms(sock.timeout)) {
        net_set_send_timeout(s, left);
        trimmed = true;
      }
    }
    long n = net_send(s, data, size);
    if (n < 0) {
      set_error("YVN_TCP_WRITE() failed: %s", net_error_text(net_last_error()));
      rc = FAIL;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (trimmed) net_set_send_timeout(s, seconds_to_ms(sock.timeout));
  return rc;
}

int read_failed(TCP_SOCKET& sock, char** out, int error) {
  set_error("YVN_TCP_READ() failed: %s", net_error_text(error));
  std::string().swap(sock.dynamic_buf);
  sock.buf_kind = TCP_BUF_STATIC;
  sock.static_buf[0] = '\0';
  *out = sock.static_buf.data();
  return FAIL;
}

bool starts_with_req(std::string_view text) { return text.starts_with("<req>"); }

bool tail_has_end_req(std::string_view text) {
  size_t tail = std::min<size_t>(text.size(), 10);
  return std::string_view::npos != text.substr(text.size() - tail).find("</req>");
}

}  // namespace

TCP_SOCKET::TCP_SOCKET(const TCP_SOCKET& other)
    : socket_count(other.socket_count), listen_sockets(other.listen_sockets) {}

TCP_SOCKET& TCP_SOCKET::operator=(const TCP_SOCKET& other) {
  if (this != &other) *this = TCP_SOCKET(other);
  return *this;
}

const char* yvn_tcp_last_error() { return tcp_error; }

bool yvn_tcp_accept_interrupted() { return tcp_accept_interrupted; }

const char* yvn_tcp_peer_ip(const TCP_SOCKET& sock) {
  NET_ADDR peer;
  std::string text, error;
  if (0 != net_peer_address(sock.socket.get(), &peer)) {
    set_error("connection rejected, getpeername() failed: %s", net_error_text(net_last_error()));
  } else if (0 != net_numeric_host(peer, &text, &error)) {
    set_error("connection rejected, getnameinfo() failed: %s", error.c_str());
  } else {
    snprintf(tcp_peer_ip, sizeof(tcp_peer_ip), "%s", text.c_str());
    return tcp_peer_ip;
  }
  yvn_log(LOG_LEVEL_WARNING, "Cannot get socket IP address: %s", tcp_error);
  snprintf(tcp_peer_ip, sizeof(tcp_peer_ip), "%s", "unknown IP");
  return tcp_peer_ip;
}

int yvn_tcp_listen(TCP_SOCKET& sock, std::optional<std::string_view> listen_ip, uint16_t port) {
  startup();
  sock = TCP_SOCKET();
  const std::string port_text = std::to_string(port);
  const char* service = port_text.c_str();
  const std::string list = listen_ip ? std::string(*listen_ip) : std::string();
  // Opened sockets stay here until the whole list has worked, so a failure closes them all.
  std::vector<SOCKET_HANDLE> opened;
  size_t pos = 0;
  for (;;) {
    size_t comma = std::string::npos;
    std::string entry;
    if (listen_ip) {
      comma = list.find(',', pos);
      entry = list.substr(pos, std::string::npos == comma ? std::string::npos : comma - pos);
    }
    const char* ip = listen_ip ? entry.c_str() : "-";
    std::vector<NET_ADDR> addrs;
    int rc = net_resolve(
        listen_ip ? entry.c_str() : nullptr, service,
        NET_RESOLVE_HINTS | NET_RESOLVE_STREAM | NET_RESOLVE_PASSIVE | NET_RESOLVE_NUMERIC, &addrs);
    if (0 != rc) {
      set_error("cannot resolve address [[%s]:%s]: [%d] %s", ip, service, rc,
                net_resolve_error_text(rc).c_str());
      return FAIL;
    }
    for (const NET_ADDR& addr : addrs) {
      if (opened.size() >= static_cast<size_t>(YVN_TCP_MAX_LISTEN_SOCKETS)) {
        set_error("not enough space for socket [[%s]:%s]", ip, service);
        return FAIL;
      }
      if (NET_FAMILY_IP4 != addr.family && NET_FAMILY_IP6 != addr.family) continue;
      SOCKET_HANDLE s(net_socket(addr));
      if (!s.valid()) {
        int err = net_last_error();
        set_error("socket() for [[%s]:%s] failed: %s", ip, service, net_error_text(err));
        if (net_error_is(err, NET_ERR_AF_NOT_SUPPORTED)) continue;
        return FAIL;
      }
      if (0 != net_set_reuse_address(s.get())) {
        set_error("setsockopt() with SO_REUSEADDR for [[%s]:%s] failed: %s", ip, service,
                  net_error_text(net_last_error()));
      }
      if (0 != net_bind(s.get(), addr)) {
        int err = net_last_error();
        set_error("bind() for [[%s]:%s] failed: %s", ip, service, net_error_text(err));
        s.reset();
        if (net_error_is(err, NET_ERR_ADDR_IN_USE)) continue;
        return FAIL;
      }
      if (0 != net_listen(s.get())) {
        set_error("listen() for [[%s]:%s] failed: %s", ip, service,
                  net_error_text(net_last_error()));
        return FAIL;
      }
      // Several listener threads wait on the same sockets and all wake for one connection; the
      // ones that lose the race must go back to waiting instead of blocking in accept().
      if (0 != net_set_blocking(s.get(), false)) {
        set_error("cannot set non-blocking mode for [[%s]:%s]: %s", ip, service,
                  net_error_text(net_last_error()));
        return FAIL;
      }
      opened.push_back(std::move(s));
    }
    if (!listen_ip || std::string::npos == comma) break;
    pos = comma + 1;
  }
  if (opened.empty()) {
    set_error("yvn_tcp_listen() fatal error: unable to serve on any address [[%s]:%hu]",
              listen_ip ? list.c_str() : "-", port);
    return FAIL;
  }
  sock.socket_count = static_cast<int>(opened.size());
  sock.listen_sockets = std::make_shared<const std::vector<SOCKET_HANDLE>>(std::move(opened));
  return SUCCEED;
}

int yvn_tcp_listen_port(const TCP_SOCKET& sock, int index) {
  if (!sock.listen_sockets || index < 0 || index >= sock.socket_count) return -1;
  return net_local_port((*sock.listen_sockets)[static_cast<size_t>(index)].get());
}

int yvn_tcp_accept(TCP_SOCKET& sock, const std::atomic<int>* running) {
  tcp_accept_interrupted = false;
  yvn_tcp_close_accepted(sock);
  std::vector<YVN_SOCKET> listening;
  if (sock.listen_sockets) {
    for (const SOCKET_HANDLE& s : *sock.listen_sockets) listening.push_back(s.get());
  }
  if (listening.empty()) {
    // Waiting on nothing would never end.
    set_error("select() failed: %s", net_error_text(net_error_code(NET_ERR_INVALID)));
    return FAIL;
  }
  for (;;) {
    if (nullptr != running && 1 != running->load()) {
      tcp_accept_interrupted = true;
      set_error("accept() interrupted: the agent is stopping");
      return FAIL;
    }
    size_t ready = 0;
    int rc = net_wait(listening, false, nullptr != running ? ACCEPT_WAIT_SLICE_MS : -1, &ready);
    if (0 == rc) continue;
    if (rc < 0) {
      int err = net_last_error();
      if (net_error_is(err, NET_ERR_INTERRUPTED)) continue;
      set_error("select() failed: %s", net_error_text(err));
      return FAIL;
    }
    SOCKET_HANDLE conn(net_accept(listening[ready]));
    if (!conn.valid()) {
      int err = net_last_error();
      // Another listener thread took the connection first.
      if (net_error_is(err, NET_ERR_WOULD_BLOCK) || net_error_is(err, NET_ERR_INTERRUPTED)) {
        continue;
      }
      set_error("accept() failed: %s", net_error_text(err));
      return FAIL;
    }
    // Winsock hands out connections in the listening socket's non-blocking mode.
    net_set_blocking(conn.get(), true);
    sock.saved_socket = std::move(sock.socket);
    sock.socket = std::move(conn);
    sock.accepted = 1;
    return SUCCEED;
  }
}

void yvn_tcp_close_accepted(TCP_SOCKET& sock) {
  if (0 == sock.accepted) return;
  net_shutdown(sock.socket.get());
  sock.socket = std::move(sock.saved_socket);
  sock.accepted = 0;
}

bool ip_addresses_match(const NET_ADDR& entry, const NET_ADDR& peer) {
  static constexpr unsigned char zeros[12] = {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // ::a.b.c.d and ::ffff:a.b.c.d carry an IPv4 address in their last four bytes.
  auto holds_ip4 = [](const unsigned char* ip6) {
    return 0 == std::memcmp(ip6, zeros, 12) || 0 == std::memcmp(ip6, mapped, 12);
  };
  if (NET_FAMILY_IP4 == entry.family && NET_FAMILY_IP4 == peer.family) {
    return 0 == std::memcmp(entry.ip, peer.ip, 4);
  }
  if (NET_FAMILY_IP6 == entry.family && NET_FAMILY_IP6 == peer.family) {
    return 0 == std::memcmp(entry.ip, peer.ip, 16);
  }
  if (NET_FAMILY_IP4 == entry.family && NET_FAMILY_IP6 == peer.family) {
    return holds_ip4(peer.ip) && 0 == std::memcmp(peer.ip + 12, entry.ip, 4);
  }
  if (NET_FAMILY_IP6 == entry.family && NET_FAMILY_IP4 == peer.family) {
    return holds_ip4(entry.ip) && 0 == std::memcmp(entry.ip + 12, peer.ip, 4);
  }
  return false;
}

int yvn_tcp_check_allowed(const TCP_SOCKET& sock, std::string_view allowed_hosts) {
  NET_ADDR peer;
  if (0 != net_peer_address(sock.socket.get(), &peer)) {
    set_error("connection rejected, getpeername() failed: %s", net_error_text(net_last_error()));
    return FAIL;
  }
  const std::string_view list = allowed_hosts.substr(0, YVN_TCP_STATIC_BUF_SIZE - 1);
  size_t pos = 0;
  // A comma at the very end names no further host.
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    std::string entry(list.substr(pos, std::string_view::npos == comma ? comma : comma - pos));
    // An empty entry names nobody (some resolvers answer "" with the local addresses).
    if (!entry.empty()) {
      std::vector<NET_ADDR> addrs;
      // Stream addresses only: without hints the resolver answers each address once per socket
      // type and then sorts them, which asks the kernel for the local addresses under a lock
      // shared by all threads, at every connection.
      if (0 ==
          net_resolve(entry.c_str(), nullptr, NET_RESOLVE_HINTS | NET_RESOLVE_STREAM, &addrs)) {
        for (const NET_ADDR& addr : addrs) {
          if (ip_addresses_match(addr, peer)) return SUCCEED;
        }
      }
    }
    if (std::string_view::npos == comma) break;
    pos = comma + 1;
  }
  const std::string hosts(allowed_hosts);
  std::string text, error;
  if (0 == net_numeric_host(peer, &text, &error)) {
    set_error("connection from \"%s\" rejected, allowed hosts: \"%s\"", text.c_str(),
              hosts.c_str());
  } else {
    set_error("connection rejected, allowed hosts: \"%s\"", hosts.c_str());
  }
  return FAIL;
}

int yvn_tcp_connect(TCP_SOCKET& sock, std::optional<std::string_view> source_ip,
                    std::string_view ip, uint16_t port, int timeout) {
  startup();
  sock = TCP_SOCKET();
  const std::string port_text = std::to_string(port);
  const std::string host(ip);
  std::vector<NET_ADDR> addrs;
  if (0 != net_resolve(host.c_str(), port_text.c_str(), NET_RESOLVE_HINTS | NET_RESOLVE_STREAM,
                       &addrs) ||
      addrs.empty()) {
    set_error("cannot resolve [%s]", host.c_str());
    return FAIL;
  }
  const NET_ADDR& addr = addrs.front();
  sock.socket.reset(net_socket(addr));
  if (!sock.socket.valid()) {
    set_error("cannot create socket [[%s]:%d]: %s", host.c_str(), port,
              net_error_text(net_last_error()));
    return FAIL;
  }
  if (source_ip) {
    const std::string source(*source_ip);
    std::vector<NET_ADDR> local;
    if (0 != net_resolve(source.c_str(), nullptr,
                         NET_RESOLVE_HINTS | NET_RESOLVE_STREAM | NET_RESOLVE_NUMERIC, &local) ||
        local.empty()) {
      set_error("invalid source IP address [%s]", source.c_str());
      yvn_tcp_close(sock);
      return FAIL;
    }
    if (0 != net_bind(sock.socket.get(), local.front())) {
      set_error("bind() failed: %s", net_error_text(net_last_error()));
      yvn_tcp_close(sock);
      return FAIL;
    }
  }
  if (0 != timeout) apply_timeout(sock, timeout);
  // A silent or unreachable host must not hold the caller beyond its time-out either.
  if (0 != net_connect(sock.socket.get(), addr, seconds_to_ms(timeout))) {
    set_error("cannot connect to [[%s]:%d]: %s", host.c_str(), port,
              net_error_text(net_last_error()));
    yvn_tcp_close(sock);
    return FAIL;
  }
  return SUCCEED;
}

int yvn_tcp_send(TCP_SOCKET& sock, std::string_view text, int flags, int timeout) {
  startup();
  if (0 != timeout) apply_timeout(sock, timeout);
  const DEADLINE deadline(sock.timeout);
  text = text.substr(0, text.find('\0'));
  if (0 == (flags & YVN_TCP_FRAMED)) return send_all(sock, text.data(), text.size(), deadline);
  // One buffer, so that a short message leaves in one segment.
  std::string message;
  message.reserve(YVN_TCP_HEADER.size() + 8 + text.size());
  message.append(YVN_TCP_HEADER);
  // Little-endian whatever the host's byte order.
  uint64_t n = text.size();
  for (int i = 0; i < 8; i++, n >>= 8) message.push_back(static_cast<char>(n & 0xff));
  message.append(text);
  return send_all(sock, message.data(), message.size(), deadline);
}

int yvn_tcp_send_raw(TCP_SOCKET& sock, std::span<const unsigned char> data, int timeout) {
  startup();
  if (0 != timeout) apply_timeout(sock, timeout);
  const DEADLINE deadline(sock.timeout);
  return send_all(sock, reinterpret_cast<const char*>(data.data()), data.size(), deadline);
}

int yvn_tcp_recv_stream(TCP_SOCKET& sock, TCP_STREAM& stream, char** out, int flags) {
  // Free, not just empty: a listener should not keep a large message's memory between requests.
  std::string().swap(sock.dynamic_buf);
  sock.buf_kind = TCP_BUF_STATIC;
  char* buf = sock.static_buf.data();
  buf[0] = '\0';
  *out = buf;
  constexpr long static_room = static_cast<long>(YVN_TCP_STATIC_BUF_SIZE) - 1;

  int error = 0;
  long nbytes = stream.read(buf, YVN_TCP_HEADER.size(), &error);
  if (nbytes < 0) return read_failed(sock, out, error);

  int64_t header = 0;    // header bytes counted in the result
  int64_t received = 0;  // payload bytes
  uint64_t expected;
  long last;
  long asked;
  if (static_cast<long>(YVN_TCP_HEADER.size()) == nbytes &&
      0 == std::memcmp(buf, YVN_TCP_HEADER.data(), YVN_TCP_HEADER.size())) {
    header = static_cast<int64_t>(YVN_TCP_HEADER.size());
    // The length may come in pieces like any other bytes of the stream.
    unsigned char length[8];
    size_t got = 0;
    while (got < sizeof(length)) {
      long n = stream.read(reinterpret_cast<char*>(length) + got, sizeof(length) - got, &error);
      if (n < 0) return read_failed(sock, out, error);
      if (0 == n) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof(length)) {
      set_error("YVN_TCP_READ() failed: connection closed after %d of 8 length bytes",
                static_cast<int>(got));
      buf[0] = '\0';
      return FAIL;
    }
    uint64_t announced = 0;
    for (size_t i = sizeof(length); i > 0; i--) announced = (announced << 8) | length[i - 1];
    if (announced > YVN_TCP_MAX_MESSAGE_SIZE) {
      yvn_log(LOG_LEVEL_WARNING,
              "Message size %" PRIu64 " from %s exceeds the maximum size %" PRIu64
              " bytes. Message ignored.",
              announced, stream.peer_ip(), YVN_TCP_MAX_MESSAGE_SIZE);
      buf[0] = '\0';
      return FAIL;
    }
    expected = announced;
    flags |= YVN_TCP_READ_TO_CLOSE;
    last = asked = static_cast<long>(sizeof(length));
  } else {
    received = nbytes;
    expected = YVN_TCP_MAX_PLAIN_SIZE;
    last = nbytes;
    asked = static_cast<long>(YVN_TCP_HEADER.size());
  }
  buf[received] = '\0';
  const bool to_close = 0 != (flags & YVN_TCP_READ_TO_CLOSE);
  if (to_close ? 0 == last : last < asked) return static_cast<int>(header + received);

  // A plain passive request ends with its line feed; nothing more is coming.
  if (!(received > 0 && '\n' == buf[received - 1])) {
    long room = static_room - static_cast<long>(received);
    while (static_cast<uint64_t>(received) < expected && room > 0) {
      long n = stream.read(buf + received, static_cast<size_t>(room), &error);
      if (n < 0) return read_failed(sock, out, error);
      received += n;
      // A closed connection ends the message in every mode: further reads would return 0 again.
      if (0 == n) break;
      if (!to_close && n < room) {
        std::string_view text(buf, static_cast<size_t>(received));
        if (!starts_with_req(text) || tail_has_end_req(text)) break;
      }
      room -= n;
    }
    buf[received] = '\0';
  }

  // A plain request that fills the static buffer exactly and ends with its line feed is complete
  // too: reading on would only wait for the time-out and leave the request unanswered.
  const std::string_view whole(buf, static_cast<size_t>(received));
  const bool complete_line = !to_close && received > 0 && '\n' == buf[received - 1] &&
                             (!starts_with_req(whole) || tail_has_end_req(whole));
  if (static_room == received && !complete_line) {
    sock.buf_kind = TCP_BUF_DYNAMIC;
    sock.dynamic_buf.reserve(16384);
    sock.dynamic_buf.assign(buf, static_cast<size_t>(received));
    while (static_cast<uint64_t>(received) < expected) {
      long n = stream.read(buf, YVN_TCP_STATIC_BUF_SIZE, &error);
      if (n < 0) return read_failed(sock, out, error);
      received += n;
      if (0 == n) break;
      // Payloads are text: a NUL ends what is kept of this piece.
      const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
      sock.dynamic_buf.append(
          buf, nullptr != nul ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n));
      if (!to_close && n < static_room) {
        if (!starts_with_req(sock.dynamic_buf) || tail_has_end_req(sock.dynamic_buf)) break;
      }
    }
    *out = sock.dynamic_buf.data();
  }
  return static_cast<int>(header + received);
}

int yvn_tcp_recv(TCP_SOCKET& sock, char** out, int flags, int timeout) {
  startup();
  if (0 != timeout) apply_timeout(sock, timeout);
  SOCKET_STREAM stream(sock);
  return yvn_tcp_recv_stream(sock, stream, out, flags);
}

void yvn_tcp_close(TCP_SOCKET& sock) {
  yvn_tcp_close_accepted(sock);
  std::string().swap(sock.dynamic_buf);
  sock.buf_kind = TCP_BUF_STATIC;
  sock.socket.reset();
}
