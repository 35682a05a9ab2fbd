// net.tcp.port, net.tcp.service and net.tcp.service.perf: whether a TCP port accepts connections
// and the short dialogues of the service table (greetings, SSH banner, NTP over UDP, telnet login
// prompt). Network failures give 0 and a debug record, never a failed item.
#include "yvnsysinfo/common/net.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/time.h"
#include "yvncomms/comms.h"
#include "yvncomms/telnet.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Host or address of net.tcp.port and net.tcp.service, in a 64-byte buffer.
constexpr size_t NET_HOST_SIZE = 64;
constexpr const char* DEFAULT_HOST = "127.0.0.1";
// Keeps the time of a successful check above 0, since net.tcp.service.perf reports 0 for a failed
// one.
constexpr double SERVICE_PERF_MIN = 0.0001;
// Bytes taken from one datagram: a larger reply is no NTP reply.
constexpr size_t NTP_RECEIVE_SIZE = 512;

using SERVICE_CHECK = uint64_t (*)(const std::string& host, uint16_t port, const char* expect,
                                   const char* goodbye);

// An absent or empty parameter gives 127.0.0.1. The test looks at the copy in the buffer, not at
// the parameter itself.
std::string host_param(const ITEM_REQUEST& request, int i) {
  char buffer[NET_HOST_SIZE];
  copy_bounded(buffer, request_param_or_empty(request, i), sizeof buffer);
  return '\0' == buffer[0] ? DEFAULT_HOST : buffer;
}

// The three TCP checks (tcp_expect, check_ssh, check_telnet) connect through here, so they share
// the item's source address and timeout.
int connect(TCP_SOCKET& sock, const std::string& host, uint16_t port) {
  return yvn_tcp_connect(sock, item_settings.source_ip, host, port, item_settings.timeout);
}

// Gives 1 when the connection succeeds and, if `expect` is set, the first answer begins with it;
// otherwise 0. Network and content errors are kept apart because only the former have a text in
// yvn_tcp_last_error().
uint64_t tcp_expect(const std::string& host, uint16_t port, const char* expect,
                    const char* goodbye) {
  TCP_SOCKET sock;
  uint64_t value = 0;
  bool network_error = SUCCEED != connect(sock, host, port);
  bool content_error = false;
  if (!network_error && nullptr != expect) {
    char* answer = nullptr;
    if (FAIL == yvn_tcp_recv(sock, &answer, 0, 0)) {
      // Only the length of `expect` is compared, so "220 ready" passes for "220" while "22" or
      // "421 busy" does not.
      network_error = true;
    } else if (0 != std::strncmp(answer, expect, std::strlen(expect))) {
      content_error = true;
      yvn_log(LOG_LEVEL_DEBUG, "TCP expect content error: expected [%s] received [%s]", expect,
              answer);
    }
  }
  if (!network_error && !content_error) {
    // The result of the goodbye is ignored: the service has already passed, and a failed send does
    // not change the value.
    if (nullptr != goodbye) yvn_tcp_send(sock, goodbye, 0, 0);
    value = 1;
  }
  if (network_error) yvn_log(LOG_LEVEL_DEBUG, "TCP expect network error: %s", yvn_tcp_last_error());
  yvn_tcp_close(sock);
  return value;
}

// The banner decides the value. A recognised one is answered with the server's own version
// numbers, so "SSH-2.0-name" gets "SSH-2.0-yelvan_agent"; anything else gets "0" and a line feed,
// and the value stays 0. A reply that fails to go out is logged but does not take back a 1.
uint64_t check_ssh(const std::string& host, uint16_t port, const char*, const char*) {
  TCP_SOCKET sock;
  uint64_t value = 0;
  char* answer = nullptr;
  if (SUCCEED != connect(sock, host, port) || FAIL == yvn_tcp_recv(sock, &answer, 0, 0)) {
    yvn_log(LOG_LEVEL_DEBUG, "SSH check error: %s", yvn_tcp_last_error());
  } else {
    int major = 0, minor = 0;
    std::string reply = "0\n";
    if (ssh_banner_version(answer, &major, &minor)) {
      reply = yvn_format("SSH-%d.%d-yelvan_agent\r\n", major, minor);
      value = 1;
    }
    if (SUCCEED != yvn_tcp_send(sock, reply, 0, 0)) {
      yvn_log(LOG_LEVEL_DEBUG, "SSH check error: %s", yvn_tcp_last_error());
    }
  }
  yvn_tcp_close(sock);
  return value;
}

// Reads the last network error itself, so it has to be called directly after the failing call,
// before another one can overwrite the code.
void log_ntp_error(const char* what) {
  yvn_log(LOG_LEVEL_DEBUG, "NTP check error: %s: %s", what, net_error_text(net_last_error()));
}

// NTP servers answer on UDP: one request, then the first valid reply within Timeout.
uint64_t check_ntp(const std::string& host, uint16_t port, const char*, const char*) {
  std::vector<NET_ADDR> addrs;
  const std::string service = std::to_string(port);
  if (0 != net_startup() ||
      0 != net_resolve(host.c_str(), service.c_str(), NET_RESOLVE_HINTS | NET_RESOLVE_DATAGRAM,
                       &addrs) ||
      addrs.empty()) {
    yvn_log(LOG_LEVEL_DEBUG, "NTP check error: cannot resolve [%s]", host.c_str());
    return 0;
  }
  // Only the first resolved address is used, for the socket as well as for the connect below;
  // there is no fallback to the others.
  SOCKET_HANDLE s(net_socket(addrs.front()));
  if (!s.valid()) {
    log_ntp_error("cannot create socket");
    return 0;
  }
  // The source address must be bound before net_connect, because connecting an unbound socket
  // makes the system choose the local address.
  if (item_settings.source_ip) {
    std::vector<NET_ADDR> local;
    if (0 != net_resolve(item_settings.source_ip->c_str(), nullptr,
                         NET_RESOLVE_HINTS | NET_RESOLVE_DATAGRAM | NET_RESOLVE_NUMERIC, &local) ||
        local.empty() || 0 != net_bind(s.get(), local.front())) {
      yvn_log(LOG_LEVEL_DEBUG, "NTP check error: invalid source IP address [%s]",
              item_settings.source_ip->c_str());
      return 0;
    }
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so net_send needs no address and
  // datagrams from other senders are not delivered here.
  if (0 != net_connect(s.get(), addrs.front(), 0)) {
    log_ntp_error("cannot connect");
    return 0;
  }
  unsigned char request[NTP_PACKET_SIZE];
  build_ntp_request(time_now_ntp(), request);
  if (static_cast<long>(sizeof request) !=
      net_send(s.get(), reinterpret_cast<const char*>(request), sizeof request)) {
    log_ntp_error("send failed");
    return 0;
  }
  // The end is fixed once, after the request is sent. Stray datagrams and interrupted waits
  // therefore use up the remaining time instead of starting it anew.
  const double deadline = time_now() + item_settings.timeout;
  YVN_SOCKET one[1] = {s.get()};
  // The buffer is larger than the 48-byte packet on purpose: a 60-byte datagram arrives as 60
  // bytes and is rejected by ntp_reply_time, where a 48-byte buffer could make it look valid.
  unsigned char reply[NTP_RECEIVE_SIZE];
  for (;;) {
    double left = deadline - time_now();
    if (left <= 0) {
      yvn_log(LOG_LEVEL_DEBUG, "NTP check error: no valid reply within %d seconds",
              item_settings.timeout);
      return 0;
    }
    size_t ready = 0;
    // The added millisecond rounds up. With 0.0004 s left the product truncates to 0, and a wait
    // of 0 would make the loop spin until the deadline.
    int rc = net_wait(one, false, static_cast<int>(left * 1000) + 1, &ready);
    // A wait that ran out is not handled here; the check of `left` at the top of the loop ends it.
    if (0 == rc) continue;
    if (rc < 0 && net_error_is(net_last_error(), NET_ERR_INTERRUPTED)) continue;
    long n = rc < 0 ? -1 : net_recv(s.get(), reinterpret_cast<char*>(reply), sizeof reply);
    if (n < 0) {
      // A refused port comes back as an error of the connected socket.
      log_ntp_error("receive failed");
      return 0;
    }
    if (std::optional<uint64_t> seconds =
            ntp_reply_time(std::span<const unsigned char>(reply, static_cast<size_t>(n)))) {
      // The value is the server's time in seconds since 1970 rather than 1, so callers may test it
      // only against 0.
      return *seconds;
    }
    // Anything else is not the answer; wait on for it.
  }
}

uint64_t check_telnet(const std::string& host, uint16_t port, const char*, const char*) {
  TCP_SOCKET sock;
  uint64_t value = 0;
  if (SUCCEED != connect(sock, host, port)) {
    yvn_log(LOG_LEVEL_DEBUG, "%s error: %s", "check_telnet", yvn_tcp_last_error());
    return 0;
  }
  // The login test runs only once the socket is in non-blocking mode; if the switch fails, the
  // value stays 0.
  if (0 != net_set_blocking(sock.socket.get(), false)) {
    yvn_log(LOG_LEVEL_DEBUG, "%s error: %s", "check_telnet", net_error_text(net_last_error()));
  } else if (SUCCEED == telnet_test_login(sock.socket.get(), item_settings.timeout)) {
    value = 1;
  } else {
    yvn_log(LOG_LEVEL_DEBUG, "Telnet check error: no login prompt");
  }
  yvn_tcp_close(sock);
  return value;
}

// One service by name. `expect` and `goodbye` are handed to each check, but only tcp_expect uses
// them; a null `expect` there means that connecting is enough.
struct SERVICE_ROW {
  const char* name;
  int default_port;  // -1: the port is required
  SERVICE_CHECK check;
  const char* expect;
  const char* goodbye;
};

// Names are compared exactly, including case, and the first match wins.
constexpr SERVICE_ROW services[] = {
    {"ssh", 22, check_ssh, nullptr, nullptr},          {"ntp", 123, check_ntp, nullptr, nullptr},
    {"service.ntp", 123, check_ntp, nullptr, nullptr}, {"smtp", 25, tcp_expect, "220", "QUIT\r\n"},
    {"ftp", 21, tcp_expect, "220", "QUIT\n"},          {"http", 80, tcp_expect, nullptr, nullptr},
    {"pop", 110, tcp_expect, "+OK", "QUIT\n"},         {"nntp", 119, tcp_expect, "200", "QUIT\n"},
    {"imap", 143, tcp_expect, "* OK", "a1 LOGOUT\n"},  {"tcp", -1, tcp_expect, nullptr, nullptr},
    {"telnet", 23, check_telnet, nullptr, nullptr},
};

// The value of a service check, or false for bad parameters (with the message set where one is
// due).
bool check_service(const ITEM_REQUEST& request, ITEM_RESULT& result, uint64_t* value) {
  if (request_param_count(request) > 3) return false;
  std::string_view name = request_param_or_empty(request, 0);
  if (name.empty()) return false;
  const SERVICE_ROW* row = nullptr;
  for (const SERVICE_ROW& r : services) {
    if (name == r.name) {
      row = &r;
      break;
    }
  }
  if (nullptr == row) return false;
  const std::string host = host_param(request, 1);
  std::string_view port_text = request_param_or_empty(request, 2);
  uint16_t port = 0;
  // A given port overrides the row's default, so "smtp" without a port uses 25. "tcp" has no
  // default and fails with a message.
  if (!port_text.empty()) {
    if (!port_param(port_text, 0, &port)) {
      result_set_message(&result, "Invalid \"port\" parameter");
      return false;
    }
  } else if (row->default_port < 0) {
    result_set_message(&result, "Required \"port\" parameter missing");
    return false;
  } else {
    // The cast cannot meet -1, because the branch above has already returned for negative
    // defaults.
    port = static_cast<uint16_t>(row->default_port);
  }
  *value = row->check(host, port, row->expect, row->goodbye);
  return true;
}

}  // namespace

bool port_param(std::string_view text, uint16_t absent, uint16_t* port) {
  if (text.empty()) {
    *port = absent;
    return true;
  }
  return SUCCEED == parse_uint_range(text, text.size(), port, sizeof *port, 0, 65535);
}

std::optional<std::string> build_http_request(std::string_view host, std::string_view path) {
  if (std::string_view::npos != host.find_first_of("\r\n") ||
      std::string_view::npos != path.find_first_of("\r\n")) {
    return std::nullopt;
  }
  std::string request;
  // The fixed text, brackets included, takes 47 bytes, so 64 leaves room and the appends do not
  // reallocate.
  request.reserve(64 + host.size() + path.size());
  request.append("GET /").append(path).append(" HTTP/1.1\r\nHost: ");
  // An IPv6 address in a Host header is written in brackets, else its colons read as a port.
  const bool bare_ipv6 = std::string_view::npos != host.find(':') && !host.starts_with('[');
  // "::1" becomes "[::1]"; a host already starting with a bracket is left as it is.
  if (bare_ipv6) request.append("[");
  request.append(host);
  if (bare_ipv6) request.append("]");
  // Asks the server to close after its response, which is the only end a reader can see when the
  // response carries no usable length or chunks.
  request.append("\r\nConnection: close\r\n\r\n");
  return request;
}

void build_ntp_request(double now_ntp, unsigned char (&packet)[NTP_PACKET_SIZE]) {
  std::memset(packet, 0, sizeof packet);
  packet[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  packet[1] = 15;
  packet[2] = 8;
  // Scaled to a fraction of 2^32 seconds, so each multiplication by 256 brings the next most
  // significant byte before the point. For 2147483648 seconds x is 0.5, the first byte is 128 and
  // the other seven are 0. Bytes 40 to 43 hold whole seconds, 44 to 47 the fraction.
  double x = now_ntp / 4294967296.0;
  for (int i = 0; i < 8; i++) {
    x *= 256.0;
    double byte = static_cast<double>(static_cast<long long>(x));
    packet[40 + i] = byte >= 256.0 ? 255 : static_cast<unsigned char>(byte);
    x -= byte;
  }
}

std::optional<uint64_t> ntp_reply_time(std::span<const unsigned char> reply) {
  // The length test comes first because the reads below go up to index 35.
  if (NTP_PACKET_SIZE != reply.size()) return std::nullopt;
  // The mode is in the low three bits, so a first byte of 0x24 gives 4; the version and leap bits
  // above it are not examined.
  if (4 != (reply[0] & 0x07) || 0 == reply[1]) return std::nullopt;
  uint64_t seconds = 0;
  // The seconds are stored most significant byte first.
  for (int i = 32; i < 36; i++) seconds = (seconds << 8) | reply[static_cast<size_t>(i)];
  if (0 == seconds) return std::nullopt;
  // Era 1 begins in 2036, when the 32-bit seconds wrap.
  if (0 == (seconds & 0x80000000u)) seconds += 0x100000000ull;
  // With the top bit set, 3900000000 gives 1691011200. With it clear, 1 first becomes 4294967297
  // and gives 2085978497.
  return seconds - NTP_UNIX_OFFSET;
}

// Lines ahead of the version line are skipped, and text without a final LF is not looked at. Use
// the outputs only after true: a line such as "SSH-2" fails but has already written `major`.
bool ssh_banner_version(std::string_view banner, int* major, int* minor) {
  size_t pos = 0;
  for (size_t lf; std::string_view::npos != (lf = banner.find('\n', pos)); pos = lf + 1) {
    // sscanf needs a terminated string, which a view into the banner does not provide, hence the
    // copy.
    const std::string line(banner.substr(pos, lf + 1 - pos));
    if (2 == std::sscanf(line.c_str(), "SSH-%d.%d-%*s", major, minor)) return true;
  }
  return false;
}

// Unlike the service checks, the port has no default here: an empty one fails the item, while a
// refused connection gives the value 0.
int metric_net_tcp_port(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  std::string_view port_text = request_param_or_empty(request, 1);
  uint16_t port = 0;
  if (port_text.empty() || !port_param(port_text, 0, &port)) return METRIC_FAIL;
  result_set_uint(&result, tcp_expect(host_param(request, 0), port, nullptr, nullptr));
  return METRIC_OK;
}

// The value is passed on as the check gave it: 0 or 1, except for the two NTP names, which give
// the server's time.
int metric_net_tcp_service(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  uint64_t value = 0;
  if (!check_service(request, result, &value)) return METRIC_FAIL;
  result_set_uint(&result, value);
  return METRIC_OK;
}

// The clock starts before the parameters are read, so the time covers lookup, connection and
// dialogue. A success measured at 0.00002 s is reported as 0.0001.
int metric_net_tcp_service_perf(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  const double started = time_now();
  uint64_t value = 0;
  if (!check_service(request, result, &value)) return METRIC_FAIL;
  result_set_float(&result, 0 == value ? 0.0 : std::max(time_now() - started, SERVICE_PERF_MIN));
  return METRIC_OK;
}
