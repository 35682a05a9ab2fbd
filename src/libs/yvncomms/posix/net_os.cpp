// BSD sockets side of the socket interface (net_os.h).
#include "yvncomms/net_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "yvncomms/sockaddr_copy.h"
#include "yvnlog/log.h"

namespace {

// Carries out the neutral socket calls with BSD sockets, and watches socket sets with epoll. An
// address found by net_resolve is stored by fill_addr in a NET_ADDR; its family, type and protocol
// feed net_socket, and its raw bytes go back to the system through os_addr in net_bind and
// net_connect. Failures come back as -1 with the code left in errno, so a caller has to read
// net_last_error() before another call changes it. A bounded net_connect is put together from
// non-blocking mode, net_wait and SO_ERROR.
int fd(YVN_SOCKET s) { return static_cast<int>(s); }

// The time is split because tv_usec must stay below one million: 1500 ms becomes 1 s and 500000
// us. 0 gives an all-zero timeval, which the system takes as no time-out.
int set_timeout(YVN_SOCKET s, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd(s), SOL_SOCKET, option, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

}  // namespace

int net_resolve(const char* host, const char* service, int flags, std::vector<NET_ADDR>* out) {
  out->clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  if (flags & NET_RESOLVE_STREAM) hints.ai_socktype = SOCK_STREAM;
  if (flags & NET_RESOLVE_DATAGRAM) hints.ai_socktype = SOCK_DGRAM;
  if (flags & NET_RESOLVE_PASSIVE) hints.ai_flags |= AI_PASSIVE;
  if (flags & NET_RESOLVE_NUMERIC) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  // NET_RESOLVE_HINTS is not tested by itself; being non-zero, it makes this choice pass the
  // hints, with any family.
  int rc = getaddrinfo(host, service, 0 == flags ? nullptr : &hints, &list);
  // A failed look-up leaves no list to free, and *out stays empty.
  if (0 != rc) return rc;
  for (addrinfo* ai = list; nullptr != ai; ai = ai->ai_next) {
    NET_ADDR addr;
    // fill_addr resets the whole entry, so the socket type and protocol have to be set after it.
    fill_addr(ai->ai_addr, ai->ai_addrlen, &addr);
    addr.socktype = ai->ai_socktype;
    addr.protocol = ai->ai_protocol;
    out->push_back(addr);
  }
  freeaddrinfo(list);
  return 0;
}

std::string net_resolve_error_text(int code) {
  // EAI_SYSTEM only says that the cause is in errno, so this must be called before anything else
  // changes errno.
  if (EAI_SYSTEM == code) return std::strerror(errno);
  return gai_strerror(code);
}

int net_last_error() { return errno; }

int net_error_code(NET_ERROR_KIND kind) {
  switch (kind) {
    case NET_ERR_WOULD_BLOCK:
      return EWOULDBLOCK;
    case NET_ERR_INTERRUPTED:
      return EINTR;
    case NET_ERR_ADDR_IN_USE:
      return EADDRINUSE;
    case NET_ERR_AF_NOT_SUPPORTED:
      return EAFNOSUPPORT;
    case NET_ERR_TIMED_OUT:
      return ETIMEDOUT;
    case NET_ERR_INVALID:
      return EINVAL;
    case NET_ERR_CONN_RESET:
      return ECONNRESET;
    case NET_ERR_NO_DESCRIPTORS:
      return EMFILE;
  }
  return EINVAL;
}

bool net_error_is(int code, NET_ERROR_KIND kind) {
  if (NET_ERR_WOULD_BLOCK == kind) return EWOULDBLOCK == code || EAGAIN == code;
  // The system's table being full leaves the process as blind as its own limit.
  if (NET_ERR_NO_DESCRIPTORS == kind) return EMFILE == code || ENFILE == code;
  return net_error_code(kind) == code;
}

const char* net_error_text(int code) { return errno_text(code); }

int net_startup() { return 0; }

namespace {

long as_limit(rlim_t value) {
  if (RLIM_INFINITY == value || value > static_cast<rlim_t>(INT32_MAX)) return INT32_MAX;
  return static_cast<long>(value);
}

}  // namespace

long net_descriptor_limit() {
  rlimit limit{};
  if (0 != getrlimit(RLIMIT_NOFILE, &limit)) return -1;
  return as_limit(limit.rlim_cur);
}

long net_raise_descriptor_limit() {
  rlimit limit{};
  if (0 != getrlimit(RLIMIT_NOFILE, &limit)) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is not a number the kernel takes for the soft one; the largest
    // count it allows is.
    if (0 != setrlimit(RLIMIT_NOFILE, &raised) && RLIM_INFINITY == limit.rlim_max) {
      raised.rlim_cur = 1 << 20;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return net_descriptor_limit();
}

YVN_SOCKET net_socket(const NET_ADDR& addr) {
  // A descriptor must not leak into the commands the agent runs. Asked for at creation, so that
  // a command started by another thread in between cannot inherit it either.
#ifdef SOCK_CLOEXEC
  int s = socket(addr.os_family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
  if (s < 0) return YVN_SOCKET_INVALID;
#else
  int s = socket(addr.os_family, addr.socktype, addr.protocol);
  if (s < 0) return YVN_SOCKET_INVALID;
  fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  // Where this option exists it turns SIGPIPE off for the whole socket, which covers systems
  // without MSG_NOSIGNAL in net_send.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  return s;
}

// Not repeated after EINTR: on Linux the descriptor is gone by then, and its number may already
// belong to another thread.
int net_close(YVN_SOCKET s) { return close(fd(s)) == 0 ? 0 : -1; }

int net_shutdown(YVN_SOCKET s) { return shutdown(fd(s), SHUT_RDWR) == 0 ? 0 : -1; }

int net_set_reuse_address(YVN_SOCKET s) {
  int on = 1;
  return setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

int net_set_no_delay(YVN_SOCKET s) {
  int on = 1;
  return setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

int net_set_blocking(YVN_SOCKET s, bool blocking) {
  // The present flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(fd(s), F_GETFL, 0);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd(s), F_SETFL, flags) == 0 ? 0 : -1;
}

int net_set_receive_timeout(YVN_SOCKET s, int ms) { return set_timeout(s, SO_RCVTIMEO, ms); }

int net_set_send_timeout(YVN_SOCKET s, int ms) { return set_timeout(s, SO_SNDTIMEO, ms); }

int net_bind(YVN_SOCKET s, const NET_ADDR& addr) {
  return bind(fd(s), os_addr(addr), static_cast<socklen_t>(addr.raw_len)) == 0 ? 0 : -1;
}

int net_listen(YVN_SOCKET s) { return listen(fd(s), SOMAXCONN) == 0 ? 0 : -1; }

YVN_SOCKET net_accept(YVN_SOCKET s) {
#ifdef SOCK_CLOEXEC
  // Close-on-exec is not passed on from the listening socket, so it is asked for again here.
  int c = accept4(fd(s), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return YVN_SOCKET_INVALID;
#else
  int c = accept(fd(s), nullptr, nullptr);
  if (c < 0) return YVN_SOCKET_INVALID;
  fcntl(c, F_SETFD, FD_CLOEXEC);
#endif
  return c;
}

// The outcome is gathered in err, since the later calls may change errno. After a time-out the
// socket stays open and remains the caller's to close.
int net_connect(YVN_SOCKET s, const NET_ADDR& addr, int timeout_ms) {
  const bool bounded = timeout_ms > 0;
  if (bounded && 0 != net_set_blocking(s, false)) return -1;
  int err = 0;
  if (0 != connect(fd(s), os_addr(addr), static_cast<socklen_t>(addr.raw_len))) err = errno;
  if (EINPROGRESS == err || EINTR == err) {
    // The attempt goes on in the background (non-blocking, or interrupted by a signal): wait
    // for its outcome.
    YVN_SOCKET one[1] = {s};
    size_t ready = 0;
    int rc;
    // Only the wait is repeated after a signal. A second connect() would fail with EALREADY while
    // the attempt is still running.
    while ((rc = net_wait(one, true, bounded ? timeout_ms : -1, &ready)) < 0 && EINTR == errno) {
    }
    if (0 == rc) {
      err = ETIMEDOUT;
    } else if (rc < 0) {
      err = errno;
    } else {
      // Being writable only shows that the attempt has ended. SO_ERROR replaces the EINPROGRESS in
      // err with the result: 0 when connected, ECONNREFUSED when the peer refused.
      socklen_t err_len = sizeof(err);
      if (0 != getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &err_len)) err = errno;
    }
  }
  // Comes before errno is set, because fcntl() may overwrite it.
  if (bounded) net_set_blocking(s, true);
  if (0 == err) return 0;
  errno = err;
  return -1;
}

long net_recv(YVN_SOCKET s, char* buf, size_t size) {
  ssize_t n;
  // Signals are hidden from the caller. An empty non-blocking socket still gives -1 with the
  // would-block code.
  while ((n = recv(fd(s), buf, size, 0)) < 0 && EINTR == errno) {
  }
  return static_cast<long>(n);
}

long net_peek(YVN_SOCKET s, char* buf, size_t size) {
  ssize_t n;
  while ((n = recv(fd(s), buf, size, MSG_PEEK)) < 0 && EINTR == errno) {
  }
  return static_cast<long>(n);
}

long net_send(YVN_SOCKET s, const char* buf, size_t size) {
#ifdef MSG_NOSIGNAL
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  ssize_t n;
  // The system may take fewer than size bytes; the caller goes on from the count, as
  // telnet_socket_write does.
  while ((n = send(fd(s), buf, size, flags)) < 0 && EINTR == errno) {
  }
  return static_cast<long>(n);
}

// *ready is written only when 1 is returned, and the lowest index wins: with sockets 0 and 2 ready
// it is 0. A signal ends the wait with -1 and EINTR, which net_connect and telnet_waitsocket
// handle themselves.
int net_wait(std::span<const YVN_SOCKET> sockets, bool for_write, int timeout_ms, size_t* ready) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); i++) {
    fds[i].fd = fd(sockets[i]);
    fds[i].events = for_write ? POLLOUT : POLLIN;
  }
  int rc = poll(fds.data(), fds.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  for (size_t i = 0; i < fds.size(); i++) {
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (0 != fds[i].revents) {
      *ready = i;
      return 1;
    }
  }
  return 0;
}

struct NET_POLL_SET::IMPL {
  // Stays -1 when creation failed. The constructor cannot report that, so wait() does, with EBADF.
  int epoll = -1;
  std::vector<epoll_event> events;
};

NET_POLL_SET::NET_POLL_SET() : impl_(std::make_unique<IMPL>()) {
  impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
  // One wait reports at most 256 sockets. Others that are ready are reported by later waits.
  impl_->events.resize(256);
}

NET_POLL_SET::~NET_POLL_SET() {
  if (impl_->epoll >= 0) close(impl_->epoll);
}

int NET_POLL_SET::add(YVN_SOCKET s, uint64_t tag) {
  epoll_event event{};
  // Level-triggered: a socket with unread data is reported again by the next wait. Errors and
  // hang-ups are reported without being asked for.
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return 0 == epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd(s), &event) ? 0 : -1;
}

// Needs the descriptor still open; after a close epoll_ctl() fails with EBADF.
int NET_POLL_SET::remove(YVN_SOCKET s) {
  epoll_event event{};
  return 0 == epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, fd(s), &event) ? 0 : -1;
}

int NET_POLL_SET::wait(int timeout_ms, std::vector<uint64_t>* ready) {
  ready->clear();
  if (impl_->epoll < 0) {
    errno = EBADF;
    return -1;
  }
  int n = epoll_wait(impl_->epoll, impl_->events.data(), static_cast<int>(impl_->events.size()),
                     timeout_ms < 0 ? -1 : timeout_ms);
  if (n < 0) return -1;
  for (int i = 0; i < n; i++) ready->push_back(impl_->events[static_cast<size_t>(i)].data.u64);
  return n;
}

int net_peer_address(YVN_SOCKET s, NET_ADDR* out) {
  sockaddr_storage ss{};
  // Goes in as the room available and comes back as the length of the address.
  socklen_t len = sizeof(ss);
  if (0 != getpeername(fd(s), reinterpret_cast<sockaddr*>(&ss), &len)) return -1;
  fill_addr(reinterpret_cast<sockaddr*>(&ss), len, out);
  return 0;
}

int net_local_port(YVN_SOCKET s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (0 != getsockname(fd(s), reinterpret_cast<sockaddr*>(&ss), &len)) return -1;
  // The port is stored in network byte order. After binding to port 0 this gives the port the
  // system chose.
  if (AF_INET == ss.ss_family) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (AF_INET6 == ss.ss_family) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

int net_numeric_host(const NET_ADDR& addr, std::string* text, std::string* error) {
  char host[NI_MAXHOST];
  int rc = getnameinfo(os_addr(addr), static_cast<socklen_t>(addr.raw_len), host, sizeof(host),
                       nullptr, 0, NI_NUMERICHOST);
  // EAI_SYSTEM again points to errno. Other codes are shown with their number in front, as "[code]
  // text".
  if (0 != rc) {
    *error =
        EAI_SYSTEM == rc ? errno_text(errno) : "[" + std::to_string(rc) + "] " + gai_strerror(rc);
    return -1;
  }
  *text = host;
  return 0;
}
