// Winsock side of the socket interface (net_os.h). Host names cross the edge as UTF-16.
// Winsock's fd_set holds 64 sockets unless told otherwise; a listening record can have 256.
#define FD_SETSIZE 256
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "yvncommon/wide.h"
#include "yvncomms/net_os.h"
#include "yvncomms/sockaddr_copy.h"
#include "yvnlog/log.h"

namespace {

// Carries out the neutral socket calls with Winsock, which net_startup has to start before the
// others can work. That start-up is the only state shared by the whole process, guarded by
// startup_lock and started. Sockets made by net_socket and net_accept pass through not_inherited,
// and check turns SOCKET_ERROR into -1 while the code stays in WSAGetLastError(). A bounded
// net_connect relies on net_wait, which uses select, whereas NET_POLL_SET keeps its own arrays and
// hands them to WSAPoll.
SOCKET os_socket(YVN_SOCKET s) { return static_cast<SOCKET>(s); }

int check(int rc) { return SOCKET_ERROR == rc ? -1 : 0; }

int set_timeout(YVN_SOCKET s, int option, int ms) {
  // Winsock takes the time-out as a DWORD of milliseconds, not as a timeval.
  DWORD value = static_cast<DWORD>(ms);
  return check(setsockopt(os_socket(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                          sizeof(value)));
}

// Sockets are inheritable by default; a command run with inherited pipes must not keep the
// agent's port or connections open after the agent has closed them.
YVN_SOCKET not_inherited(SOCKET s) {
  if (INVALID_SOCKET == s) return YVN_SOCKET_INVALID;
  // The mask names the inherit flag and the value 0 clears it; other handle flags stay as they
  // are.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<YVN_SOCKET>(s);
}

// Lets one thread at a time try the start-up; the others wait for its result.
std::mutex startup_lock;
// Set only after WSAStartup has succeeded, so a failed start is tried again by the next call.
std::atomic<bool> started{false};

}  // namespace

int net_resolve(const char* host, const char* service, int flags, std::vector<NET_ADDR>* out) {
  out->clear();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  if (flags & NET_RESOLVE_STREAM) hints.ai_socktype = SOCK_STREAM;
  if (flags & NET_RESOLVE_DATAGRAM) hints.ai_socktype = SOCK_DGRAM;
  if (flags & NET_RESOLVE_PASSIVE) hints.ai_flags |= AI_PASSIVE;
  if (flags & NET_RESOLVE_NUMERIC) hints.ai_flags |= AI_NUMERICHOST;
  // The wide copies must outlive the GetAddrInfoW call, which gets pointers into them. A null host
  // or service is passed on as null, because an empty string means something else to the resolver.
  std::wstring whost = nullptr != host ? utf8_to_wide(host) : std::wstring();
  std::wstring wservice = nullptr != service ? utf8_to_wide(service) : std::wstring();
  ADDRINFOW* list = nullptr;
  int rc = GetAddrInfoW(nullptr != host ? whost.c_str() : nullptr,
                        nullptr != service ? wservice.c_str() : nullptr,
                        0 == flags ? nullptr : &hints, &list);
  if (0 != rc) return rc;
  for (ADDRINFOW* ai = list; nullptr != ai; ai = ai->ai_next) {
    NET_ADDR addr;
    // fill_addr clears the entry first, so the type and protocol are filled in afterwards.
    fill_addr(ai->ai_addr, ai->ai_addrlen, &addr);
    addr.socktype = ai->ai_socktype;
    addr.protocol = ai->ai_protocol;
    out->push_back(addr);
  }
  FreeAddrInfoW(list);
  return 0;
}

std::string net_resolve_error_text(int code) {
  wchar_t buf[512];
  // System messages can contain inserts such as %1. No arguments are given for them here, so they
  // must be left unexpanded.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof(buf) / sizeof(buf[0]), nullptr);
  if (0 == n) return "unknown error";
  while (n > 0 && (L'\r' == buf[n - 1] || L'\n' == buf[n - 1] || L' ' == buf[n - 1])) n--;
  // System messages end in a line break; the view stops at the shortened n and leaves it out.
  return wide_to_utf8(std::wstring_view(buf, n));
}

int net_last_error() { return WSAGetLastError(); }

int net_error_code(NET_ERROR_KIND kind) {
  switch (kind) {
    case NET_ERR_WOULD_BLOCK:
      return WSAEWOULDBLOCK;
    case NET_ERR_INTERRUPTED:
      return WSAEINTR;
    case NET_ERR_ADDR_IN_USE:
      return WSAEADDRINUSE;
    case NET_ERR_AF_NOT_SUPPORTED:
      return WSAEAFNOSUPPORT;
    case NET_ERR_TIMED_OUT:
      return WSAETIMEDOUT;
    case NET_ERR_INVALID:
      return WSAEINVAL;
    case NET_ERR_CONN_RESET:
      return WSAECONNRESET;
    case NET_ERR_NO_DESCRIPTORS:
      return WSAEMFILE;
  }
  return WSAEINVAL;
}

bool net_error_is(int code, NET_ERROR_KIND kind) {
  // accept() reports a system out of socket resources as having no buffer space.
  if (NET_ERR_NO_DESCRIPTORS == kind) return WSAEMFILE == code || WSAENOBUFS == code;
  return net_error_code(kind) == code;
}

const char* net_error_text(int code) { return system_error_text(static_cast<unsigned long>(code)); }

int net_startup() {
  // The usual path takes no lock. The acquire pairs with the release below, so a thread that reads
  // true also sees the finished start-up.
  if (started.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(startup_lock);
  // Another thread may have finished the start-up while this one waited for the lock; without this
  // second look WSAStartup would run twice. Relaxed is enough because the lock already gives the
  // order.
  if (started.load(std::memory_order_relaxed)) return 0;
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (0 == rc) started.store(true, std::memory_order_release);
  // WSAStartup returns its error code directly; WSAGetLastError() cannot be relied on before
  // Winsock is running.
  return rc;
}

// Sockets count against no per-process limit; the system's resources bound them (WSAENOBUFS).
long net_descriptor_limit() { return -1; }

long net_raise_descriptor_limit() { return -1; }

YVN_SOCKET net_socket(const NET_ADDR& addr) {
  return not_inherited(socket(addr.os_family, addr.socktype, addr.protocol));
}

int net_close(YVN_SOCKET s) { return check(closesocket(os_socket(s))); }

int net_shutdown(YVN_SOCKET s) { return check(shutdown(os_socket(s), SD_BOTH)); }

int net_set_no_delay(YVN_SOCKET s) {
  BOOL on = TRUE;
  return check(setsockopt(os_socket(s), IPPROTO_TCP, TCP_NODELAY,
                          reinterpret_cast<const char*>(&on), sizeof(on)));
}

int net_set_reuse_address(YVN_SOCKET s) {
  // Windows' SO_REUSEADDR lets a second socket bind a port that is already listening (and take
  // its connections), so "port in use" would pass unnoticed. The exclusive option gives the
  // behaviour the POSIX side gets from SO_REUSEADDR: a busy port fails to bind.
  BOOL on = TRUE;
  return check(setsockopt(os_socket(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                          reinterpret_cast<const char*>(&on), sizeof(on)));
}

int net_set_blocking(YVN_SOCKET s, bool blocking) {
  // FIONBIO switches non-blocking mode on, so the value is the reverse of the parameter.
  u_long mode = blocking ? 0 : 1;
  return check(ioctlsocket(os_socket(s), FIONBIO, &mode));
}

int net_set_receive_timeout(YVN_SOCKET s, int ms) { return set_timeout(s, SO_RCVTIMEO, ms); }

int net_set_send_timeout(YVN_SOCKET s, int ms) { return set_timeout(s, SO_SNDTIMEO, ms); }

int net_bind(YVN_SOCKET s, const NET_ADDR& addr) {
  return check(bind(os_socket(s), os_addr(addr), static_cast<int>(addr.raw_len)));
}

int net_listen(YVN_SOCKET s) { return check(listen(os_socket(s), SOMAXCONN)); }

YVN_SOCKET net_accept(YVN_SOCKET s) {
  return not_inherited(accept(os_socket(s), nullptr, nullptr));
}

// Without a limit connect() blocks until the outcome is known, and its result is final. With one,
// the socket is made non-blocking so that net_wait can time the attempt. After a time-out the
// socket stays open for the caller to close.
int net_connect(YVN_SOCKET s, const NET_ADDR& addr, int timeout_ms) {
  const bool bounded = timeout_ms > 0;
  if (bounded && 0 != net_set_blocking(s, false)) return -1;
  int err = 0;
  if (SOCKET_ERROR == connect(os_socket(s), os_addr(addr), static_cast<int>(addr.raw_len))) {
    err = WSAGetLastError();
  }
  // Winsock reports a started non-blocking attempt as WSAEWOULDBLOCK, where POSIX uses
  // EINPROGRESS.
  if (bounded && WSAEWOULDBLOCK == err) {
    YVN_SOCKET one[1] = {s};
    size_t ready = 0;
    int rc = net_wait(one, true, timeout_ms, &ready);
    if (0 == rc) {
      err = WSAETIMEDOUT;
    } else if (rc < 0) {
      err = WSAGetLastError();
    } else {
      // The wait also ends when the attempt has failed, so the result has to be read from the
      // socket: 0 means connected, WSAECONNREFUSED that the peer refused.
      int so_error = 0;
      int len = sizeof(so_error);
      err = SOCKET_ERROR == getsockopt(os_socket(s), SOL_SOCKET, SO_ERROR,
                                       reinterpret_cast<char*>(&so_error), &len)
                ? WSAGetLastError()
                : so_error;
    }
  }
  // Done before the error is set, since this call may replace the thread's last error.
  if (bounded) net_set_blocking(s, true);
  if (0 == err) return 0;
  WSASetLastError(err);
  return -1;
}

long net_recv(YVN_SOCKET s, char* buf, size_t size) {
  // Winsock takes an int length. A request for 3000000000 bytes is cut to 2147483647, which also
  // keeps the count within Windows' 32-bit long.
  int n = static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size);
  int rc = recv(os_socket(s), buf, n, 0);
  return SOCKET_ERROR == rc ? -1 : rc;
}

long net_peek(YVN_SOCKET s, char* buf, size_t size) {
  int n = static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size);
  int rc = recv(os_socket(s), buf, n, MSG_PEEK);
  return SOCKET_ERROR == rc ? -1 : rc;
}

long net_send(YVN_SOCKET s, const char* buf, size_t size) {
  int n = static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size);
  // No flag is needed against SIGPIPE, which Windows sockets do not raise. The count may be less
  // than asked for, so the caller sends the rest.
  int rc = send(os_socket(s), buf, n, 0);
  return SOCKET_ERROR == rc ? -1 : rc;
}

int net_wait(std::span<const YVN_SOCKET> sockets, bool for_write, int timeout_ms, size_t* ready) {
  // fd_set is large; the heap keeps the stacks of the listener threads small.
  auto sets = std::make_unique<fd_set[]>(2);
  // Serves as the read set or the write set, depending on for_write.
  fd_set* watch = &sets[0];
  fd_set* failed = &sets[1];
  FD_ZERO(watch);
  FD_ZERO(failed);
  // An fd_set has a fixed capacity; sockets beyond it are not watched.
  size_t count = sockets.size() < FD_SETSIZE ? sockets.size() : FD_SETSIZE;
  for (size_t i = 0; i < count; i++) {
    FD_SET(os_socket(sockets[i]), watch);
    // A failed connection attempt shows in the exception set, not the write set.
    if (for_write) FD_SET(os_socket(sockets[i]), failed);
  }
  timeval tv{};
  // 250 ms becomes 0 s and 250000 us. For a negative time-out these values go unused, as select
  // then gets a null pointer and waits without limit.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores the first argument. With no sockets at all select fails with WSAEINVAL instead
  // of sleeping.
  int rc = select(0, for_write ? nullptr : watch, for_write ? watch : nullptr,
                  for_write ? failed : nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (SOCKET_ERROR == rc) return -1;
  if (0 == rc) return 0;
  for (size_t i = 0; i < count; i++) {
    // select leaves only the ready sockets in the sets. When waiting to read, the failed set was
    // left empty, so testing it changes nothing.
    if (FD_ISSET(os_socket(sockets[i]), watch) || FD_ISSET(os_socket(sockets[i]), failed)) {
      *ready = i;
      return 1;
    }
  }
  return 0;
}

// The array WSAPoll takes is kept between waits; a socket's place in it is found through the map,
// and the last entry fills the place of one removed, so that dropping connections from a set of
// thousands costs no walk or move of the whole array.
struct NET_POLL_SET::IMPL {
  std::vector<WSAPOLLFD> fds;
  std::vector<uint64_t> tags;
  std::unordered_map<SOCKET, size_t> index;
};

NET_POLL_SET::NET_POLL_SET() : impl_(std::make_unique<IMPL>()) {}

NET_POLL_SET::~NET_POLL_SET() = default;

int NET_POLL_SET::add(YVN_SOCKET s, uint64_t tag) {
  if (!impl_->index.emplace(os_socket(s), impl_->fds.size()).second) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  WSAPOLLFD fd{};
  fd.fd = os_socket(s);
  fd.events = POLLRDNORM;
  impl_->fds.push_back(fd);
  impl_->tags.push_back(tag);
  return 0;
}

int NET_POLL_SET::remove(YVN_SOCKET s) {
  auto found = impl_->index.find(os_socket(s));
  if (impl_->index.end() == found) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  const size_t at = found->second;
  impl_->index.erase(found);
  const size_t last = impl_->fds.size() - 1;
  if (at != last) {
    impl_->fds[at] = impl_->fds[last];
    impl_->tags[at] = impl_->tags[last];
    impl_->index[impl_->fds[at].fd] = at;
  }
  impl_->fds.pop_back();
  impl_->tags.pop_back();
  return 0;
}

int NET_POLL_SET::wait(int timeout_ms, std::vector<uint64_t>* ready) {
  ready->clear();
  // WSAPoll has no limit of 64 sockets, as select has.
  for (WSAPOLLFD& fd : impl_->fds) fd.revents = 0;
  int rc = WSAPoll(impl_->fds.data(), static_cast<ULONG>(impl_->fds.size()),
                   timeout_ms < 0 ? -1 : timeout_ms);
  if (SOCKET_ERROR == rc) return -1;
  for (size_t i = 0; i < impl_->fds.size(); i++) {
    // Errors and hang-ups also set revents, so a closed peer comes back as ready and the next
    // receive shows it.
    if (0 != impl_->fds[i].revents) ready->push_back(impl_->tags[i]);
  }
  return static_cast<int>(ready->size());
}

int net_peer_address(YVN_SOCKET s, NET_ADDR* out) {
  sockaddr_storage ss{};
  // The room on the way in, the address length on the way out.
  int len = sizeof(ss);
  if (SOCKET_ERROR == getpeername(os_socket(s), reinterpret_cast<sockaddr*>(&ss), &len)) return -1;
  fill_addr(reinterpret_cast<sockaddr*>(&ss), static_cast<size_t>(len), out);
  return 0;
}

int net_local_port(YVN_SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  // On a socket that has not been bound this call itself fails, which gives the -1.
  if (SOCKET_ERROR == getsockname(os_socket(s), reinterpret_cast<sockaddr*>(&ss), &len)) return -1;
  if (AF_INET == ss.ss_family) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (AF_INET6 == ss.ss_family) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

int net_numeric_host(const NET_ADDR& addr, std::string* text, std::string* error) {
  wchar_t host[NI_MAXHOST];
  // The size is counted in wide characters, not bytes. NI_NUMERICHOST avoids a name look-up, and a
  // failure's code is taken from WSAGetLastError().
  if (0 != GetNameInfoW(os_addr(addr), static_cast<socklen_t>(addr.raw_len), host, NI_MAXHOST,
                        nullptr, 0, NI_NUMERICHOST)) {
    *error = system_error_text(static_cast<unsigned long>(WSAGetLastError()));
    return -1;
  }
  *text = wide_to_utf8(host);
  return 0;
}
