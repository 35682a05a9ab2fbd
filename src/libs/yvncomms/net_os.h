// The system's sockets (BSD sockets or Winsock) behind one small neutral interface.
// Functions returning int give 0 on success and -1 on failure with the code in net_last_error(),
// unless their comment says otherwise. Nothing here keeps state except the Winsock start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// A socket as the system knows it: SOCKET on Windows (whose INVALID_SOCKET is all bits set, that
// is -1 here), a descriptor elsewhere.
using YVN_SOCKET = intptr_t;
constexpr YVN_SOCKET YVN_SOCKET_INVALID = -1;

constexpr int NET_FAMILY_OTHER = 0;
constexpr int NET_FAMILY_IP4 = 4;
constexpr int NET_FAMILY_IP6 = 6;

// One resolved address: what the comparisons need in neutral form, and the system's own
// sockaddr for the calls that take it.
struct NET_ADDR {
  int family = NET_FAMILY_OTHER;
  int os_family = 0;
  int socktype = 0;
  int protocol = 0;
  unsigned char ip[16] = {};  // 4 bytes for IPv4, 16 for IPv6
  unsigned char raw[128] = {};
  size_t raw_len = 0;
};

// Resolver hints. No flag at all resolves without hints (every family and socket type).
constexpr int NET_RESOLVE_HINTS = 0x01;    // any family, with the flags below
constexpr int NET_RESOLVE_STREAM = 0x02;   // stream sockets only
constexpr int NET_RESOLVE_PASSIVE = 0x04;  // addresses to bind (null host: all interfaces)
constexpr int NET_RESOLVE_NUMERIC = 0x08;  // numeric host only, no name look-up
// Datagram sockets only.
constexpr int NET_RESOLVE_DATAGRAM = 0x10;

// Resolves host (null: none) and service (null: none). Returns 0 or the resolver's error code.
int net_resolve(const char* host, const char* service, int flags, std::vector<NET_ADDR>* out);
// The system's description of a resolver error code, without the code.
std::string net_resolve_error_text(int code);

// Error codes the portable code has to tell apart.
enum NET_ERROR_KIND {
  NET_ERR_WOULD_BLOCK,
  NET_ERR_INTERRUPTED,
  NET_ERR_ADDR_IN_USE,
  NET_ERR_AF_NOT_SUPPORTED,
  NET_ERR_TIMED_OUT,
  NET_ERR_INVALID,
  NET_ERR_CONN_RESET,
  // The process (or the system) has no descriptor or socket left.
  NET_ERR_NO_DESCRIPTORS,
};
int net_last_error();
bool net_error_is(int code, NET_ERROR_KIND kind);
int net_error_code(NET_ERROR_KIND kind);
// The text of a socket error code as failure messages carry it: system_error_text on Windows,
// errno_text elsewhere. Per-thread buffer.
const char* net_error_text(int code);

// Starts Winsock 2.2 once per process (retried while it fails); nothing to do elsewhere.
// Returns 0 or the start-up error code.
int net_startup();

// How many descriptors (sockets included) the process may have open, or -1 when the system sets
// no such limit per process (Windows).
long net_descriptor_limit();
// Raises that limit as far as the system lets an unprivileged process (the soft limit to the hard
// one); returns the limit in force afterwards, as net_descriptor_limit.
long net_raise_descriptor_limit();

YVN_SOCKET net_socket(const NET_ADDR& addr);
int net_close(YVN_SOCKET s);
// Shuts down both directions.
int net_shutdown(YVN_SOCKET s);
int net_set_reuse_address(YVN_SOCKET s);
int net_set_blocking(YVN_SOCKET s, bool blocking);
// Sends small writes at once (TCP_NODELAY) instead of holding them until the last is acknowledged.
int net_set_no_delay(YVN_SOCKET s);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0: none).
int net_set_receive_timeout(YVN_SOCKET s, int ms);
int net_set_send_timeout(YVN_SOCKET s, int ms);
int net_bind(YVN_SOCKET s, const NET_ADDR& addr);
// Listens with the largest backlog the system offers.
int net_listen(YVN_SOCKET s);
YVN_SOCKET net_accept(YVN_SOCKET s);
// Connects; with timeout_ms > 0 the attempt is abandoned (NET_ERR_TIMED_OUT) when it takes longer.
// The socket is blocking again afterwards.
int net_connect(YVN_SOCKET s, const NET_ADDR& addr, int timeout_ms);
// One receive / send call: the count (0 from receive: the peer has closed) or -1. Sending never
// raises SIGPIPE.
long net_recv(YVN_SOCKET s, char* buf, size_t size);
// As net_recv, but the bytes stay in the system's buffer for the next receive.
long net_peek(YVN_SOCKET s, char* buf, size_t size);
long net_send(YVN_SOCKET s, const char* buf, size_t size);
// Waits until one of the sockets is readable (or writable), at most timeout_ms (< 0: no limit).
// Returns 1 with the first ready socket's index in *ready, 0 when the time passed, -1 on error.
// A connection attempt that failed counts as ready for writing.
int net_wait(std::span<const YVN_SOCKET> sockets, bool for_write, int timeout_ms, size_t* ready);
// Sockets watched for reading, kept between waits: epoll on Linux, the whole set handed to
// WSAPoll on Windows. Each socket carries a tag that a wait hands back. Belongs to one thread.
class NET_POLL_SET {
 public:
  NET_POLL_SET();
  ~NET_POLL_SET();
  NET_POLL_SET(const NET_POLL_SET&) = delete;
  NET_POLL_SET& operator=(const NET_POLL_SET&) = delete;

  // 0, or -1 with the code in net_last_error(). A socket is removed before it is closed.
  int add(YVN_SOCKET s, uint64_t tag);
  int remove(YVN_SOCKET s);
  // Waits until at least one socket can be read (an error or the peer's close counts: the next
  // call on the socket reports it), at most timeout_ms (< 0: no limit). The tags of the ready
  // sockets replace *ready; returns their count, 0 when the time passed, -1 on error.
  int wait(int timeout_ms, std::vector<uint64_t>* ready);

 private:
  struct IMPL;
  std::unique_ptr<IMPL> impl_;
};

int net_peer_address(YVN_SOCKET s, NET_ADDR* out);
// The local port a socket is bound to, or -1.
int net_local_port(YVN_SOCKET s);
// The numeric text of an address. Returns 0, or -1 with the failure's text in *error.
int net_numeric_host(const NET_ADDR& addr, std::string* text, std::string* error);
