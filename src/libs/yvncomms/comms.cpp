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

int send_all(TCP_SOCKET& sock, const char* data, size_t size, const TCP_DEADLINE& deadline) {
  YVN_SOCKET s = sock.socket.get();
  bool trimmed = false;
  int rc = SUCCEED;
  TCP_WAITER waiter;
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
      int err = net_last_error();
      // A connection in non-blocking mode: wait until the system takes more.
      if (net_error_is(err, NET_ERR_WOULD_BLOCK) && 0 != sock.nonblocking) {
        const YVN_SOCKET one[1] = {s};
        size_t ready = 0;
        if (0 < waiter.wait(one, true, deadline, &ready, &err)) continue;
      }
      set_error("YVN_TCP_WRITE() failed: %s", net_error_text(err));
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

namespace {

// The entries of a ListenIP list in order, each cut at its comma (a comma at the end leaves an
// empty last entry); one entry without an address, for all interfaces, when there is no list.
std::vector<std::optional<std::string>> listen_entries(std::optional<std::string_view> listen_ip) {
  std::vector<std::optional<std::string>> entries;
  if (!listen_ip) {
    entries.emplace_back();
    return entries;
  }
  std::string_view rest = *listen_ip;
  for (;;) {
    const size_t comma = rest.find(',');
    entries.emplace_back(std::string(rest.substr(0, comma)));
    if (std::string_view::npos == comma) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

enum class LISTEN_STEP { OPENED, SKIPPED, FAILED };

// Opens a listening socket on `addr` and adds it to `opened`; `ip` and `service` name the entry
// and the port in the messages. An address of another family than IPv4 and IPv6, one of a family
// the system lacks and one in use are skipped (the last two with their message left); any other
// failure fails the whole list.
LISTEN_STEP open_listening(const NET_ADDR& addr, const char* ip, const char* service,
                           std::vector<SOCKET_HANDLE>& opened) {
  if (NET_FAMILY_IP4 != addr.family && NET_FAMILY_IP6 != addr.family) return LISTEN_STEP::SKIPPED;
  SOCKET_HANDLE s(net_socket(addr));
  if (!s.valid()) {
    int err = net_last_error();
    set_error("socket() for [[%s]:%s] failed: %s", ip, service, net_error_text(err));
    return net_error_is(err, NET_ERR_AF_NOT_SUPPORTED) ? LISTEN_STEP::SKIPPED : LISTEN_STEP::FAILED;
  }
  if (0 != net_set_reuse_address(s.get())) {
    set_error("setsockopt() with SO_REUSEADDR for [[%s]:%s] failed: %s", ip, service,
              net_error_text(net_last_error()));
  }
  if (0 != net_bind(s.get(), addr)) {
    int err = net_last_error();
    set_error("bind() for [[%s]:%s] failed: %s", ip, service, net_error_text(err));
    return net_error_is(err, NET_ERR_ADDR_IN_USE) ? LISTEN_STEP::SKIPPED : LISTEN_STEP::FAILED;
  }
  if (0 != net_listen(s.get())) {
    set_error("listen() for [[%s]:%s] failed: %s", ip, service, net_error_text(net_last_error()));
    return LISTEN_STEP::FAILED;
  }
  // Several listener threads wait on the same sockets and all wake for one connection; the ones
  // that lose the race must go back to waiting instead of blocking in accept().
  if (0 != net_set_blocking(s.get(), false)) {
    set_error("cannot set non-blocking mode for [[%s]:%s]: %s", ip, service,
              net_error_text(net_last_error()));
    return LISTEN_STEP::FAILED;
  }
  opened.push_back(std::move(s));
  return LISTEN_STEP::OPENED;
}

}  // namespace

int yvn_tcp_listen(TCP_SOCKET& sock, std::optional<std::string_view> listen_ip, uint16_t port) {
  startup();
  sock = TCP_SOCKET();
  const std::string port_text = std::to_string(port);
  const char* service = port_text.c_str();
  // Opened sockets stay here until the whole list has worked, so a failure closes them all.
  std::vector<SOCKET_HANDLE> opened;
  for (const std::optional<std::string>& entry : listen_entries(listen_ip)) {
    const char* ip = entry ? entry->c_str() : "-";
    std::vector<NET_ADDR> addrs;
    int rc = net_resolve(
        entry ? entry->c_str() : nullptr, service,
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
      if (LISTEN_STEP::FAILED == open_listening(addr, ip, service, opened)) return FAIL;
    }
  }
  if (opened.empty()) {
    set_error("yvn_tcp_listen() fatal error: unable to serve on any address [[%s]:%hu]",
              listen_ip ? std::string(*listen_ip).c_str() : "-", port);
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
  TCP_WAITER waiter;
  if (nullptr != running) waiter = TCP_WAITER([running] { return 1 != running->load(); });
  for (;;) {
    size_t ready = 0;
    int err = 0;
    if (waiter.wait(listening, false, TCP_DEADLINE{}, &ready, &err) < 0) {
      if (waiter.stopping()) {
        tcp_accept_interrupted = true;
        set_error("accept() interrupted: the agent is stopping");
      } else {
        set_error("select() failed: %s", net_error_text(err));
      }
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
  sock.nonblocking = 0;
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
  const TCP_DEADLINE deadline = TCP_DEADLINE::after_seconds(sock.timeout);
  text = text.substr(0, text.find('\0'));
  if (0 == (flags & YVN_TCP_FRAMED)) return send_all(sock, text.data(), text.size(), deadline);
  const std::string message = yvn_tcp_frame(text);
  return send_all(sock, message.data(), message.size(), deadline);
}

std::string yvn_tcp_frame(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // One buffer, so that a short message leaves in one segment.
  std::string message;
  message.reserve(YVN_TCP_HEADER.size() + 8 + text.size());
  message.append(YVN_TCP_HEADER);
  // Little-endian whatever the host's byte order.
  uint64_t n = text.size();
  for (int i = 0; i < 8; i++, n >>= 8) message.push_back(static_cast<char>(n & 0xff));
  message.append(text);
  return message;
}

int yvn_tcp_send_raw(TCP_SOCKET& sock, std::span<const unsigned char> data, int timeout) {
  startup();
  if (0 != timeout) apply_timeout(sock, timeout);
  const TCP_DEADLINE deadline = TCP_DEADLINE::after_seconds(sock.timeout);
  return send_all(sock, reinterpret_cast<const char*>(data.data()), data.size(), deadline);
}

namespace {

// One receive in progress: where its bytes go and how far it has got.
struct RECV_STATE {
  TCP_SOCKET& sock;
  TCP_STREAM& stream;
  char** out;
  TCP_RECV_PROGRESS& p;
  char* buf;  // the static buffer
};

enum RECV_PHASE { RECV_GO_ON, RECV_DONE, RECV_FAILED, RECV_WAITING, RECV_OVER_BUDGET };

constexpr long STATIC_ROOM = static_cast<long>(YVN_TCP_STATIC_BUF_SIZE) - 1;

// A message that is (or may yet be) plain text ending at its line feed, not at a short read.
bool line_mode(const TCP_RECV_PROGRESS& p) {
  return YVN_TCP_READ_LINE == (p.flags & (YVN_TCP_READ_LINE | YVN_TCP_READ_TO_CLOSE)) &&
         0 == p.header;
}

// One read of the stream. RECV_GO_ON with the count in *n, RECV_WAITING when no byte has arrived
// yet (the stage is taken again later), RECV_FAILED after setting the read error.
RECV_PHASE read_some(RECV_STATE& r, char* buf, size_t size, long* n) {
  int error = 0;
  *n = r.stream.read(buf, size, &error);
  if (TCP_STREAM_AGAIN == *n) return RECV_WAITING;
  if (*n < 0) {
    // A plain message read by lines that has begun is complete at its time-out, as at the
    // peer's close: a client that sends no line feed still gets its answer.
    if (line_mode(r.p) && r.p.received > 0 && net_error_is(error, NET_ERR_TIMED_OUT)) {
      *n = 0;
      return RECV_GO_ON;
    }
    return read_failed(r.sock, r.out, error), RECV_FAILED;
  }
  return RECV_GO_ON;
}

// Whether a plain message read by lines is at its end: a "<req>" message once "</req>" is among
// its last bytes (`last`), any other once `piece`, the bytes just read, holds a line feed.
bool line_complete(std::string_view text, std::string_view piece, std::string_view last) {
  if (starts_with_req(text)) return tail_has_end_req(last);
  return std::string_view::npos != piece.find('\n');
}

// Ends the header stage of a plain message; `last` is the count of the last read.
RECV_PHASE begin_plain(RECV_STATE& r, long last) {
  TCP_RECV_PROGRESS& p = r.p;
  p.expected = YVN_TCP_MAX_PLAIN_SIZE;
  r.buf[p.received] = '\0';
  const bool by_lines = line_mode(p);
  p.to_close = 0 != (p.flags & YVN_TCP_READ_TO_CLOSE);
  const long asked = static_cast<long>(YVN_TCP_HEADER.size());
  if (p.to_close || by_lines ? 0 == last : last < asked) return RECV_DONE;
  p.stage = TCP_RECV_PROGRESS::STATIC_BEGIN;
  return RECV_GO_ON;
}

// The first bytes: a frame header, or the beginning of a plain message. Done when the first
// read already ends the message. Read by lines, a header may come in pieces: bytes are gathered
// while they can still be one.
RECV_PHASE recv_header(RECV_STATE& r) {
  TCP_RECV_PROGRESS& p = r.p;
  const size_t header_size = YVN_TCP_HEADER.size();
  const bool by_lines = line_mode(p);
  long nbytes = 0;
  do {
    const size_t got = static_cast<size_t>(p.received);
    if (RECV_PHASE rc = read_some(r, r.buf + got, header_size - got, &nbytes); RECV_GO_ON != rc) {
      return rc;
    }
    p.received += nbytes;
  } while (by_lines && 0 != nbytes && static_cast<size_t>(p.received) < header_size &&
           0 == std::memcmp(r.buf, YVN_TCP_HEADER.data(), static_cast<size_t>(p.received)));
  if (static_cast<int64_t>(header_size) == p.received &&
      0 == std::memcmp(r.buf, YVN_TCP_HEADER.data(), header_size)) {
    p.header = static_cast<int64_t>(header_size);
    p.received = 0;
    p.stage = TCP_RECV_PROGRESS::LENGTH;
    return RECV_GO_ON;
  }
  return begin_plain(r, nbytes);
}

// The eight length bytes of a frame, which may come in pieces like any other bytes.
RECV_PHASE recv_length(RECV_STATE& r) {
  TCP_RECV_PROGRESS& p = r.p;
  while (p.length_got < sizeof(p.length)) {
    long n = 0;
    if (RECV_PHASE rc = read_some(r, reinterpret_cast<char*>(p.length) + p.length_got,
                                  sizeof(p.length) - p.length_got, &n);
        RECV_GO_ON != rc) {
      return rc;
    }
    if (0 == n) break;
    p.length_got += static_cast<size_t>(n);
  }
  if (p.length_got < sizeof(p.length)) {
    set_error("YVN_TCP_READ() failed: connection closed after %d of 8 length bytes",
              static_cast<int>(p.length_got));
    r.buf[0] = '\0';
    return RECV_FAILED;
  }
  uint64_t announced = 0;
  for (size_t i = sizeof(p.length); i > 0; i--) announced = (announced << 8) | p.length[i - 1];
  if (announced > YVN_TCP_MAX_MESSAGE_SIZE) {
    yvn_log(LOG_LEVEL_WARNING,
            "Message size %" PRIu64 " from %s exceeds the maximum size %" PRIu64
            " bytes. Message ignored.",
            announced, r.stream.peer_ip(), YVN_TCP_MAX_MESSAGE_SIZE);
    r.buf[0] = '\0';
    return RECV_FAILED;
  }
  p.expected = announced;
  p.to_close = true;
  r.buf[0] = '\0';
  p.stage = TCP_RECV_PROGRESS::STATIC_BEGIN;
  return RECV_GO_ON;
}

// Whether the `piece` bytes just read, at the end of the text in the static buffer, end the
// message before the buffer is full.
bool static_piece_ends(const RECV_STATE& r, long piece, long room) {
  const TCP_RECV_PROGRESS& p = r.p;
  const std::string_view text(r.buf, static_cast<size_t>(p.received));
  if (line_mode(p)) return line_complete(text, text.substr(text.size() - piece), text);
  if (p.to_close || piece >= room) return false;
  return !starts_with_req(text) || tail_has_end_req(text);
}

// Fills the static buffer up to its 2047 bytes, unless the message ends first.
RECV_PHASE recv_static(RECV_STATE& r) {
  TCP_RECV_PROGRESS& p = r.p;
  if (TCP_RECV_PROGRESS::STATIC_BEGIN == p.stage) {
    p.stage = TCP_RECV_PROGRESS::STATIC_FILL;
    const std::string_view first(r.buf, static_cast<size_t>(p.received));
    // A plain passive request ends with its line feed; nothing more is coming.
    if (line_mode(p) ? line_complete(first, first, first)
                     : p.received > 0 && '\n' == r.buf[p.received - 1]) {
      p.ended = line_mode(p);
      p.stage = TCP_RECV_PROGRESS::GROWING_BEGIN;
      return RECV_GO_ON;
    }
  }
  while (static_cast<uint64_t>(p.received) < p.expected && p.received < STATIC_ROOM) {
    const long room = STATIC_ROOM - static_cast<long>(p.received);
    long n = 0;
    if (RECV_PHASE rc = read_some(r, r.buf + p.received, static_cast<size_t>(room), &n);
        RECV_GO_ON != rc) {
      return rc;
    }
    p.received += n;
    r.buf[p.received] = '\0';
    // A closed connection ends the message in every mode: further reads would return 0 again.
    if (0 == n) break;
    if (static_piece_ends(r, n, room)) {
      p.ended = line_mode(p);
      break;
    }
  }
  r.buf[p.received] = '\0';
  p.stage = TCP_RECV_PROGRESS::GROWING_BEGIN;
  return RECV_GO_ON;
}

// A string that holds `text` with exactly `capacity` bytes of room (growing a string in place may
// give it twice what it asked for).
void reserve_exactly(std::string& text, size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(text);
  text.swap(bigger);
}

// Makes room for `more` bytes in a buffer that holds at most `most`: the allocation doubles, but
// never past that, so that a frame ends in a buffer of exactly its announced size and a peer that
// announces much and sends little is given little. The growth is taken from the receive's charge
// first (unless `charged` is false); false (nothing changed) when its budget has not that much
// left.
bool reserve_for(TCP_RECV_PROGRESS& p, std::string& text, size_t more, uint64_t most,
                 bool charged) {
  const size_t needed = text.size() + more;
  if (needed <= text.capacity()) return true;
  size_t capacity = std::max(needed, 2 * text.capacity());
  if (capacity > most) capacity = std::max<size_t>(needed, static_cast<size_t>(most));
  if (charged && !p.charge.grow_to(capacity)) return false;
  reserve_exactly(text, capacity);
  return true;
}

// The most bytes of the text the dynamic buffer is to hold (bytes that came in the read that
// completed a message are held beyond it, unless the caller set a bound).
uint64_t stored_at_most(const TCP_RECV_PROGRESS& p) {
  if (0 == p.keep) return p.expected;
  return std::min<uint64_t>(p.expected, std::max<uint64_t>(p.keep, YVN_TCP_STATIC_BUF_SIZE));
}

// Keeps the last bytes of a message that is no longer stored, for the end of a "<req>" one.
void keep_tail(TCP_RECV_PROGRESS& p, std::string_view piece) {
  std::string last(p.tail.data(), p.tail_size);
  last.append(piece);
  const size_t n = std::min(last.size(), p.tail.size());
  std::memcpy(p.tail.data(), last.data() + last.size() - n, n);
  p.tail_size = n;
}

// Whether a plain message that ends at a short read ends with the piece just appended, of
// `piece` bytes read: a "<req>" message only once "</req>" is among its last bytes.
bool short_piece_ends(const TCP_RECV_PROGRESS& p, const std::string& text, size_t piece) {
  if (piece >= static_cast<size_t>(STATIC_ROOM)) return false;
  const std::string_view last =
      p.cut ? std::string_view(p.tail.data(), p.tail_size) : std::string_view(text);
  return !starts_with_req(text) || tail_has_end_req(last);
}

// Moves the full static buffer into the dynamic one, unless the message ends with it.
RECV_PHASE begin_growing(RECV_STATE& r) {
  TCP_RECV_PROGRESS& p = r.p;
  // A plain request that fills the static buffer exactly and ends with its line feed is
  // complete too: reading on would only wait for the time-out and leave it unanswered.
  const std::string_view whole(r.buf, static_cast<size_t>(p.received));
  const bool complete_line = line_mode(p)
                                 ? p.ended
                                 : !p.to_close && p.received > 0 && '\n' == r.buf[p.received - 1] &&
                                       (!starts_with_req(whole) || tail_has_end_req(whole));
  if (STATIC_ROOM != p.received || complete_line) return RECV_DONE;
  std::string& dynamic = r.sock.dynamic_buf;
  const uint64_t first = std::max<uint64_t>(static_cast<uint64_t>(p.received),
                                            std::min<uint64_t>(16384, stored_at_most(p)));
  // What has come is complete at the end, whatever the budget: nothing more will be stored.
  if (!p.ending && !p.charge.grow_to(first)) return RECV_OVER_BUDGET;
  r.sock.buf_kind = TCP_BUF_DYNAMIC;
  reserve_exactly(dynamic, static_cast<size_t>(first));
  dynamic.assign(r.buf, static_cast<size_t>(p.received));
  *r.out = dynamic.data();
  p.stage = TCP_RECV_PROGRESS::GROWING_FILL;
  return RECV_GO_ON;
}

// Stores the piece of `n` bytes read into the static buffer; false when the budget has not room
// for it, which leaves it held there for the next try.
bool store_piece(RECV_STATE& r, size_t n) {
  TCP_RECV_PROGRESS& p = r.p;
  std::string& dynamic = r.sock.dynamic_buf;
  const std::string_view piece(r.buf, n);
  // Payloads are text: a NUL ends what is kept of this piece.
  const size_t text_bytes = std::min(piece.find('\0'), piece.size());
  const uint64_t most = stored_at_most(p);
  size_t stored = text_bytes;
  if (0 != p.keep) {
    stored = dynamic.size() >= most
                 ? 0
                 : static_cast<size_t>(std::min<uint64_t>(text_bytes, most - dynamic.size()));
  }
  if (stored > 0 && !reserve_for(p, dynamic, stored, most, !p.ending)) {
    p.held = n;
    return false;
  }
  p.held = 0;
  if (stored < text_bytes && !p.cut) {
    p.cut = true;
    const std::string_view kept(dynamic);
    keep_tail(p, kept.substr(kept.size() - std::min(kept.size(), p.tail.size())));
  }
  dynamic.append(r.buf, stored);
  if (p.cut) keep_tail(p, piece.substr(0, text_bytes));
  return true;
}

// Reads of a message whose end does not hang on the size of a read (a frame, one read to the
// close or by lines) take up to this many bytes at once, straight into the dynamic buffer.
constexpr size_t DIRECT_READ = 65536;

bool reads_directly(const TCP_RECV_PROGRESS& p) { return p.to_close || line_mode(p); }

// One direct read into the dynamic buffer, or into the discard buffer once that holds all it is
// to hold, never past the end of the message. *more is false once the message has ended.
RECV_PHASE read_directly(RECV_STATE& r, bool* more) {
  TCP_RECV_PROGRESS& p = r.p;
  std::string& dynamic = r.sock.dynamic_buf;
  const uint64_t most = stored_at_most(p);
  const uint64_t left = p.expected - static_cast<uint64_t>(p.received);
  const size_t room =
      p.ending || dynamic.size() >= most
          ? 0
          : static_cast<size_t>(std::min<uint64_t>({DIRECT_READ, most - dynamic.size(), left}));
  // Room is made before the read, so that a receive over its budget has read nothing.
  if (room > 0 && !reserve_for(p, dynamic, room, most, true)) return RECV_OVER_BUDGET;
  const size_t size = dynamic.size();
  // The bytes past what is stored go to a block of this read's own, given back at once: only
  // requests longer than any key come here, and the system call costs more than the block.
  std::unique_ptr<char[]> discarded;
  char* into = nullptr;
  size_t asked = static_cast<size_t>(std::min<uint64_t>(DIRECT_READ, left));
  if (0 == room) {
    discarded = std::make_unique_for_overwrite<char[]>(asked);
    into = discarded.get();
  } else {
    dynamic.resize(size + room);
    into = dynamic.data() + size;
    asked = room;
  }
  long count = 0;
  const RECV_PHASE rc = read_some(r, into, asked, &count);
  // A failed read has emptied the buffer already.
  if (RECV_FAILED == rc) return rc;
  if (RECV_GO_ON != rc || 0 == count) {
    dynamic.resize(size);
    *more = false;
    return rc;
  }
  p.received += count;
  const std::string_view piece(into, static_cast<size_t>(count));
  const bool line_feed = std::string_view::npos != piece.find('\n');
  // Payloads are text: a NUL ends what is kept of this piece.
  const size_t text_bytes = std::min(piece.find('\0'), piece.size());
  const size_t stored = std::min(text_bytes, room);
  if (stored < text_bytes && !p.cut) {
    p.cut = true;
    const std::string_view kept(dynamic.data(), size);
    keep_tail(p, kept.substr(size - std::min(size, p.tail.size())));
  }
  if (p.cut) keep_tail(p, piece.substr(0, text_bytes));
  dynamic.resize(size + stored);
  const std::string_view last =
      p.cut ? std::string_view(p.tail.data(), p.tail_size) : std::string_view(dynamic);
  *more = !(line_mode(p) && (starts_with_req(dynamic) ? tail_has_end_req(last) : line_feed));
  return RECV_GO_ON;
}

// Goes on into the dynamic buffer once the static one is full, until the message ends. Bytes
// past what it is to hold are read and counted, not stored.
RECV_PHASE recv_growing(RECV_STATE& r) {
  TCP_RECV_PROGRESS& p = r.p;
  std::string& dynamic = r.sock.dynamic_buf;
  if (TCP_RECV_PROGRESS::GROWING_BEGIN == p.stage) {
    if (RECV_PHASE rc = begin_growing(r); RECV_GO_ON != rc) return rc;
  }
  for (bool more = true; more && static_cast<uint64_t>(p.received) < p.expected;) {
    if (reads_directly(p)) {
      if (RECV_PHASE rc = read_directly(r, &more); RECV_GO_ON != rc) {
        *r.out = dynamic.data();
        return rc;
      }
      continue;
    }
    // A plain message that ends at a short read is read in pieces of the static buffer's size.
    size_t n = p.held;
    if (0 == n) {
      long count = 0;
      if (RECV_PHASE rc = read_some(r, r.buf, YVN_TCP_STATIC_BUF_SIZE, &count); RECV_GO_ON != rc) {
        if (RECV_WAITING == rc) *r.out = dynamic.data();
        return rc;
      }
      p.received += count;
      if (0 == count) break;
      n = static_cast<size_t>(count);
    }
    if (!store_piece(r, n)) {
      *r.out = dynamic.data();
      return RECV_OVER_BUDGET;
    }
    more = !short_piece_ends(p, dynamic, n);
  }
  // A text that ends at a NUL before the bytes that were not stored is whole.
  if (p.cut) p.cut = std::string_view::npos == std::string_view(dynamic).find('\0');
  *r.out = dynamic.data();
  return RECV_DONE;
}

// A connection at its caller's deadline: every read has timed out.
class TIMED_OUT_STREAM : public TCP_STREAM {
 public:
  explicit TIMED_OUT_STREAM(const TCP_SOCKET& sock) : sock_(sock) {}
  long read(char*, size_t, int* error) override {
    *error = net_error_code(NET_ERR_TIMED_OUT);
    return -1;
  }
  const char* peer_ip() override { return yvn_tcp_peer_ip(sock_); }

 private:
  const TCP_SOCKET& sock_;
};

}  // namespace

bool TCP_RECV_BUDGET::take(uint64_t bytes) {
  uint64_t left = left_.load();
  do {
    if (left < bytes) return false;
  } while (!left_.compare_exchange_weak(left, left - bytes));
  return true;
}

void TCP_RECV_BUDGET::give(uint64_t bytes) { left_ += bytes; }

TCP_BUDGET_CHARGE& TCP_BUDGET_CHARGE::operator=(TCP_BUDGET_CHARGE&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool TCP_BUDGET_CHARGE::grow_to(uint64_t bytes) {
  if (bytes <= bytes_) return true;
  if (nullptr != budget_ && !budget_->take(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void TCP_BUDGET_CHARGE::release() {
  if (nullptr != budget_ && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

void yvn_tcp_recv_begin(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, int flags) {
  // Free, not just empty: a listener should not keep a large message's memory between requests.
  std::string().swap(sock.dynamic_buf);
  sock.buf_kind = TCP_BUF_STATIC;
  sock.static_buf[0] = '\0';
  progress = TCP_RECV_PROGRESS{};
  progress.flags = flags;
}

int yvn_tcp_recv_continue(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, TCP_STREAM& stream,
                          char** out) {
  RECV_STATE r{
      .sock = sock, .stream = stream, .out = out, .p = progress, .buf = sock.static_buf.data()};
  *out = TCP_BUF_DYNAMIC == sock.buf_kind ? sock.dynamic_buf.data() : r.buf;
  RECV_PHASE rc = RECV_GO_ON;
  while (RECV_GO_ON == rc) {
    switch (progress.stage) {
      case TCP_RECV_PROGRESS::HEADER:
        rc = recv_header(r);
        break;
      case TCP_RECV_PROGRESS::LENGTH:
        rc = recv_length(r);
        break;
      case TCP_RECV_PROGRESS::STATIC_BEGIN:
      case TCP_RECV_PROGRESS::STATIC_FILL:
        rc = recv_static(r);
        break;
      default:
        rc = recv_growing(r);
        break;
    }
  }
  if (RECV_WAITING == rc) return YVN_TCP_RECV_AGAIN;
  if (RECV_OVER_BUDGET == rc) return YVN_TCP_RECV_OVER_BUDGET;
  // The message is whole (or failed): its buffer no longer counts as one still coming in.
  progress.charge.release();
  if (RECV_FAILED == rc) progress.cut = false;
  progress.stage = TCP_RECV_PROGRESS::HEADER;
  return RECV_FAILED == rc ? FAIL : static_cast<int>(progress.header + progress.received);
}

int yvn_tcp_recv_end(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, char** out) {
  progress.ending = true;
  TIMED_OUT_STREAM stream(sock);
  return yvn_tcp_recv_continue(sock, progress, stream, out);
}

int yvn_tcp_recv_stream(TCP_SOCKET& sock, TCP_STREAM& stream, char** out, int flags) {
  TCP_RECV_PROGRESS progress;
  yvn_tcp_recv_begin(sock, progress, flags);
  int rc = yvn_tcp_recv_continue(sock, progress, stream, out);
  // A stream that cannot wait has ended the message where its bytes ended.
  if (YVN_TCP_RECV_AGAIN == rc) return read_failed(sock, out, net_error_code(NET_ERR_WOULD_BLOCK));
  return rc;
}

TCP_DEADLINE TCP_DEADLINE::after_seconds(int seconds) {
  return seconds > 0 ? after_ms(static_cast<int64_t>(seconds) * 1000) : TCP_DEADLINE{};
}

TCP_DEADLINE TCP_DEADLINE::after_ms(int64_t ms) {
  if (ms <= 0) return TCP_DEADLINE{};
  return TCP_DEADLINE{.set = true, .at = TCP_CLOCK::now() + std::chrono::milliseconds(ms)};
}

TCP_DEADLINE TCP_DEADLINE::earlier(const TCP_DEADLINE& other) const {
  if (!set) return other;
  if (!other.set) return *this;
  return at <= other.at ? *this : other;
}

int TCP_DEADLINE::remaining_ms() const {
  if (!set) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - TCP_CLOCK::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int TCP_WAITER::next_slice(const TCP_DEADLINE& until, bool* stopped) {
  if (!stopping_ && stop_ && stop_()) {
    stopping_ = true;
    stop_deadline_ =
        TCP_DEADLINE{.set = true, .at = TCP_CLOCK::now() + std::chrono::milliseconds(grace_ms_)};
  }
  const TCP_DEADLINE limit = stopping_ ? until.earlier(stop_deadline_) : until;
  int left = limit.remaining_ms();
  *stopped = stopping_ && 0 == left && 0 == stop_deadline_.remaining_ms();
  if (0 == left) return 0;
  // Without a stop to watch for, one wait covers the whole time.
  if (stop_ && !stopping_ && (left < 0 || left > YVN_TCP_STOP_CHECK_MS)) {
    left = YVN_TCP_STOP_CHECK_MS;
  }
  return left;
}

int TCP_WAITER::wait(std::span<const YVN_SOCKET> sockets, bool for_write,
                     const TCP_DEADLINE& deadline, size_t* ready, int* error) {
  for (;;) {
    bool stopped = false;
    const int left = next_slice(deadline, &stopped);
    if (0 == left) {
      // At the stop's end, or at the deadline that came first.
      *error = net_error_code(stopping_ ? NET_ERR_INTERRUPTED : NET_ERR_TIMED_OUT);
      return -1;
    }
    int rc = net_wait(sockets, for_write, left, ready);
    if (rc > 0) return 1;
    if (rc < 0) {
      int err = net_last_error();
      if (!net_error_is(err, NET_ERR_INTERRUPTED)) {
        *error = err;
        return -1;
      }
    }
  }
}

int TCP_WAITER::wait(TCP_POLL_SET& set, const TCP_DEADLINE& until, std::vector<uint64_t>* ready) {
  for (;;) {
    bool stopped = false;
    const int left = next_slice(until, &stopped);
    if (stopped) {
      set_error("select() interrupted: the agent is stopping");
      return FAIL;
    }
    if (0 == left) {
      ready->clear();
      return 0;
    }
    int rc = set.set_.wait(left, ready);
    if (rc > 0) return rc;
    if (rc < 0) {
      int err = net_last_error();
      if (!net_error_is(err, NET_ERR_INTERRUPTED)) {
        set_error("select() failed: %s", net_error_text(err));
        return FAIL;
      }
    }
  }
}

int TCP_POLL_SET::add_listening(const TCP_SOCKET& listening) {
  if (!listening.listen_sockets || listening.listen_sockets->empty()) {
    // Waiting on nothing would never end.
    set_error("select() failed: %s", net_error_text(net_error_code(NET_ERR_INVALID)));
    return FAIL;
  }
  for (size_t i = 0; i < listening.listen_sockets->size(); i++) {
    if (0 != set_.add((*listening.listen_sockets)[i].get(), i)) {
      set_error("select() failed: %s", net_error_text(net_last_error()));
      return FAIL;
    }
  }
  return SUCCEED;
}

int TCP_POLL_SET::add(const TCP_SOCKET& conn, uint64_t tag) {
  if (0 != set_.add(conn.socket.get(), tag)) {
    set_error("YVN_TCP_READ() failed: %s", net_error_text(net_last_error()));
    return FAIL;
  }
  return SUCCEED;
}

void TCP_POLL_SET::remove(const TCP_SOCKET& conn) {
  if (conn.socket.valid()) set_.remove(conn.socket.get());
}

void yvn_tcp_set_read_error(NET_ERROR_KIND kind) {
  set_error("YVN_TCP_READ() failed: %s", net_error_text(net_error_code(kind)));
}

const char* TCP_POLLED_STREAM::peer_ip() { return yvn_tcp_peer_ip(sock_); }

long TCP_POLLED_STREAM::read(char* buf, size_t size, int* error) {
  if (pending_begin_ < pending_end_) {
    const size_t taken = std::min(size, pending_end_ - pending_begin_);
    std::memcpy(buf, pending_.data() + pending_begin_, taken);
    pending_begin_ += taken;
    // A read returns all that has arrived, up to the size asked: a read shorter than asked ends
    // a plain request. What came after the last system read is taken too.
    if (taken == size || drained_) return static_cast<long>(taken);
    const long more = net_recv(sock_.socket.get(), buf + taken, size - taken);
    // A failure or the peer's close shows again at the next read, which then has no bytes.
    if (more > 0) {
      drained_ = static_cast<size_t>(more) < size - taken;
      return static_cast<long>(taken) + more;
    }
    drained_ = true;
    return static_cast<long>(taken);
  }
  // Large reads go straight to the caller; small ones through the buffer.
  const bool direct = size >= pending_.size();
  const size_t asked = direct ? size : pending_.size();
  long n = net_recv(sock_.socket.get(), direct ? buf : pending_.data(), asked);
  if (n < 0) {
    const int err = net_last_error();
    if (net_error_is(err, NET_ERR_WOULD_BLOCK)) return TCP_STREAM_AGAIN;
    *error = err;
    return -1;
  }
  drained_ = static_cast<size_t>(n) < asked;
  if (direct || 0 == n) return n;
  pending_begin_ = 0;
  pending_end_ = static_cast<size_t>(n);
  return read(buf, size, error);
}

int yvn_tcp_accept_waiting(const TCP_SOCKET& listening, size_t index, TCP_SOCKET& conn) {
  conn = TCP_SOCKET();
  if (!listening.listen_sockets || index >= listening.listen_sockets->size()) {
    set_error("accept() failed: %s", net_error_text(net_error_code(NET_ERR_INVALID)));
    return FAIL;
  }
  SOCKET_HANDLE s(net_accept((*listening.listen_sockets)[index].get()));
  if (!s.valid()) {
    int err = net_last_error();
    if (net_error_is(err, NET_ERR_WOULD_BLOCK) || net_error_is(err, NET_ERR_INTERRUPTED)) {
      return YVN_TCP_NONE_WAITING;
    }
    set_error("accept() failed: %s", net_error_text(err));
    return net_error_is(err, NET_ERR_NO_DESCRIPTORS) ? YVN_TCP_NO_DESCRIPTOR : FAIL;
  }
  // Winsock hands out connections in the listening socket's mode, other systems blocking.
  net_set_blocking(s.get(), false);
  conn.socket = std::move(s);
  conn.accepted = 1;
  conn.nonblocking = 1;
  return SUCCEED;
}

TCP_SOCKET_STREAM::TCP_SOCKET_STREAM(const TCP_SOCKET& sock, TCP_RECV_LIMITS limits)
    : sock_(sock),
      limits_(std::move(limits)),
      message_deadline_(TCP_DEADLINE::after_seconds(limits_.message_timeout)) {}

const char* TCP_SOCKET_STREAM::peer_ip() { return yvn_tcp_peer_ip(sock_); }

long TCP_SOCKET_STREAM::read(char* buf, size_t size, int* error) {
  // Without a connection there is nothing to wait for: the receive reports the system's error.
  // Without a limit or a stop the socket's own time-out is the only bound.
  const TCP_DEADLINE deadline =
      message_deadline_.earlier(TCP_DEADLINE::after_seconds(limits_.read_timeout));
  if (sock_.socket.valid() && (deadline.set || limits_.waiter.stoppable())) {
    const YVN_SOCKET one[1] = {sock_.socket.get()};
    size_t ready = 0;
    if (limits_.waiter.wait(one, false, deadline, &ready, error) < 0) return -1;
  }
  long n = net_recv(sock_.socket.get(), buf, size);
  if (n < 0) *error = net_last_error();
  return n;
}

int yvn_tcp_recv_limited(TCP_SOCKET& sock, char** out, int flags, TCP_RECV_LIMITS limits) {
  startup();
  TCP_SOCKET_STREAM stream(sock, std::move(limits));
  return yvn_tcp_recv_stream(sock, stream, out, flags);
}

int yvn_tcp_recv(TCP_SOCKET& sock, char** out, int flags, int timeout) {
  startup();
  if (0 != timeout) apply_timeout(sock, timeout);
  TCP_RECV_LIMITS limits;
  limits.message_timeout = sock.timeout;
  TCP_SOCKET_STREAM stream(sock, std::move(limits));
  return yvn_tcp_recv_stream(sock, stream, out, flags);
}

void yvn_tcp_close(TCP_SOCKET& sock) {
  yvn_tcp_close_accepted(sock);
  std::string().swap(sock.dynamic_buf);
  sock.buf_kind = TCP_BUF_STATIC;
  sock.socket.reset();
}
