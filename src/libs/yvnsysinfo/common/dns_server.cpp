// The DNS query of our own to the server an item names: UDP tries within the item's time-out and
// count, TCP when the answer does not fit a datagram, the whole bounded by a deadline. Keeps no
// state beyond the calling thread's source of query ids.
#include <random>

#include "yvncommon/common.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/common/dns.h"
#include "yvnsysinfo/item_settings.h"

namespace {

using BYTES = std::span<const unsigned char>;

// The generator is seeded once per thread and needs no lock. dns_read_reply compares the id to
// tell the answer from other datagrams.
uint16_t next_query_id() {
  thread_local std::mt19937 ids{std::random_device{}()};
  return static_cast<uint16_t>(ids() & 0xffff);
}

// query.server must be set, as it is read without a check; the same holds for the functions below.
void log_failure(const DNS_QUERY& query, const char* what, int error) {
  yvn_log(LOG_LEVEL_DEBUG, "DNS query of [%s] for [%s] failed: %s: %s",
          query.server->numeric.c_str(), query.zone.c_str(), what, net_error_text(error));
}

// Waits until `s` can be read or written, before `until`. false with the reason in *error.
bool wait_for(YVN_SOCKET s, bool for_write, const TCP_DEADLINE& until, int* error) {
  const YVN_SOCKET one[1] = {s};
  size_t ready = 0;
  TCP_WAITER waiter;
  // Only a positive result means ready. There is one socket, so the index in `ready` is not
  // needed.
  return waiter.wait(one, for_write, until, &ready, error) > 0;
}

// UDP_FINAL means that a reply settled the query, not that it succeeded: *status may still be
// DNS_FAILED.
enum UDP_OUTCOME { UDP_FINAL, UDP_TRUNCATED, UDP_FAILED };

// The tries over UDP; each sends the query again and waits its share for the answer.
UDP_OUTCOME ask_over_udp(const DNS_QUERY& query, BYTES message, const TCP_DEADLINE& deadline,
                         DNS_QUERY_STATUS* status, std::vector<DNS_ANSWER_RECORD>* records) {
  // One server is asked here, so the whole agent time-out is shared among its tries alone.
  const DNS_TRY_LIMITS limits =
      dns_try_limits(query.timeout, query.count, 1, item_settings.timeout);
  SOCKET_HANDLE s(net_socket(query.server->address));
  // Connecting a datagram socket sends nothing; it limits what is received to this server's
  // address and port.
  if (!s.valid() || 0 != net_connect(s.get(), query.server->address, 0)) {
    log_failure(query, "cannot open the socket", net_last_error());
    return UDP_FAILED;
  }
  // As large as a DNS message can be, so that no reply is cut by the buffer.
  std::vector<unsigned char> reply(DNS_MESSAGE_MAX);
  for (int attempt = 0; attempt < limits.tries; attempt++) {
    // A try ends at its own share or at the overall deadline, whichever comes first: with a wait
    // of 2 seconds and 1.5 left, it ends after 1.5.
    const TCP_DEADLINE until = deadline.earlier(TCP_DEADLINE::after_seconds(limits.wait_seconds));
    // Each try sends the same bytes with the same id, so a late answer to the first try is still
    // accepted during the second.
    if (static_cast<long>(message.size()) !=
        net_send(s.get(), reinterpret_cast<const char*>(message.data()), message.size())) {
      log_failure(query, "send failed", net_last_error());
      return UDP_FAILED;
    }
    int error = 0;
    // Stays in the same try until its time is up, so a stray datagram does not use up a try. When
    // the wait ends without data, the next try begins.
    while (wait_for(s.get(), false, until, &error)) {
      long n = net_recv(s.get(), reinterpret_cast<char*>(reply.data()), reply.size());
      if (n < 0) {
        error = net_last_error();
        if (net_error_is(error, NET_ERR_WOULD_BLOCK) || net_error_is(error, NET_ERR_INTERRUPTED)) {
          continue;
        }
        // A refused port comes back as an error of the connected socket.
        log_failure(query, "receive failed", error);
        return UDP_FAILED;
      }
      // An empty datagram needs no case of its own: it is shorter than a DNS header and comes back
      // as DNS_REPLY_OTHER.
      switch (
          dns_read_reply(BYTES(reply.data(), static_cast<size_t>(n)), message, status, records)) {
        case DNS_REPLY_FINAL:
          return UDP_FINAL;
        case DNS_REPLY_TRUNCATED:
          return UDP_TRUNCATED;
        case DNS_REPLY_OTHER:
          break;  // not the answer: it may still come
      }
    }
    // Once the overall time is gone, the remaining tries are given up.
    if (0 == deadline.remaining_ms()) break;
  }
  yvn_log(LOG_LEVEL_DEBUG, "DNS query of [%s] for [%s] failed: no answer",
          query.server->numeric.c_str(), query.zone.c_str());
  return UDP_FAILED;
}

// Exactly `size` bytes from a stream before the deadline.
bool read_exactly(YVN_SOCKET s, unsigned char* out, size_t size, const TCP_DEADLINE& deadline,
                  int* error) {
  // A stream may hand over the bytes in pieces, so each round waits again and reads only what is
  // still missing. A size of 0 succeeds at once.
  while (size > 0) {
    if (!wait_for(s, false, deadline, error)) return false;
    long n = net_recv(s, reinterpret_cast<char*>(out), size);
    // 0 means that the peer closed the stream early. That sets no error code, so one is supplied
    // for the log.
    if (0 == n) {
      *error = net_error_code(NET_ERR_CONN_RESET);
      return false;
    }
    if (n < 0) {
      *error = net_last_error();
      // Nothing was read, but the stream is still usable; going back to wait_for keeps the retry
      // within the deadline.
      if (net_error_is(*error, NET_ERR_WOULD_BLOCK) || net_error_is(*error, NET_ERR_INTERRUPTED)) {
        continue;
      }
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The query once over TCP: each message behind its length in two bytes.
DNS_QUERY_STATUS ask_over_tcp(const DNS_QUERY& query, BYTES message, const TCP_DEADLINE& deadline,
                              std::vector<DNS_ANSWER_RECORD>* records) {
  std::vector<NET_ADDR> addrs;
  const std::string port = std::to_string(DNS_PORT);
  // The address in query.server was resolved for datagrams, so a stream address is made from its
  // numeric text, without another lookup.
  if (0 != net_resolve(query.server->numeric.c_str(), port.c_str(),
                       NET_RESOLVE_HINTS | NET_RESOLVE_STREAM | NET_RESOLVE_NUMERIC, &addrs) ||
      addrs.empty()) {
    log_failure(query, "no stream address", net_error_code(NET_ERR_INVALID));
    return DNS_FAILED;
  }
  SOCKET_HANDLE s(net_socket(addrs.front()));
  // Read once, so that the test, the connect time-out and the logged reason agree. At 0 no
  // connection is tried and the log gets a time-out instead of the last socket error.
  const int left = deadline.remaining_ms();
  if (!s.valid() || 0 == left || 0 != net_connect(s.get(), addrs.front(), left)) {
    log_failure(query, "cannot connect over TCP",
                0 == left ? net_error_code(NET_ERR_TIMED_OUT) : net_last_error());
    return DNS_FAILED;
  }
  // The length goes high byte first: the query for "example.com" has 12 + 13 + 4 = 29 bytes and is
  // preceded by 0 and 29. Both parts are sent from one buffer.
  std::vector<unsigned char> framed{static_cast<unsigned char>(message.size() >> 8),
                                    static_cast<unsigned char>(message.size() & 0xff)};
  framed.insert(framed.end(), message.begin(), message.end());
  // net_send may take only part of the data, so the loop goes on from `sent` until all is out.
  for (size_t sent = 0; sent < framed.size();) {
    int error = 0;
    if (!wait_for(s.get(), true, deadline, &error)) {
      log_failure(query, "send over TCP failed", error);
      return DNS_FAILED;
    }
    long n = net_send(s.get(), reinterpret_cast<const char*>(framed.data() + sent),
                      framed.size() - sent);
    if (n < 0) {
      log_failure(query, "send over TCP failed", net_last_error());
      return DNS_FAILED;
    }
    sent += static_cast<size_t>(n);
  }
  unsigned char length[2];
  std::vector<unsigned char> reply;
  int error = 0;
  if (read_exactly(s.get(), length, 2, deadline, &error)) {
    // The bytes 1 and 44 announce 1 * 256 + 44 = 300 bytes. Two bytes cannot announce more than
    // 65535, which bounds the allocation.
    reply.resize(static_cast<size_t>((length[0] << 8) | length[1]));
    // A partial reply is dropped, so that an empty `reply` below stands for failure.
    if (!read_exactly(s.get(), reply.data(), reply.size(), deadline, &error)) reply.clear();
  }
  // dns_read_reply sets the status only for a final reply. A reply marked truncated even over TCP
  // therefore ends as DNS_FAILED.
  DNS_QUERY_STATUS status = DNS_FAILED;
  if (reply.empty()) {
    log_failure(query, "receive over TCP failed", error);
  } else if (DNS_REPLY_OTHER == dns_read_reply(reply, message, &status, records)) {
    yvn_log(LOG_LEVEL_DEBUG, "DNS query of [%s] for [%s] failed: the answer over TCP is not ours",
            query.server->numeric.c_str(), query.zone.c_str());
    status = DNS_FAILED;
  }
  return status;
}

}  // namespace

// Builds the message once, tries UDP and turns to TCP only for a truncated answer. Whatever the
// outcome, records from an earlier call are gone.
DNS_QUERY_STATUS dns_query_server(const DNS_QUERY& query, const TCP_DEADLINE& deadline,
                                  std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  net_startup();
  std::optional<std::vector<unsigned char>> message =
      dns_build_query(query.zone, query.type, next_query_id());
  // A zone that cannot be written as DNS labels fails here, before a socket is opened.
  if (!message) {
    yvn_log(LOG_LEVEL_DEBUG, "DNS query for [%s] failed: the name cannot be asked for",
            query.zone.c_str());
    return DNS_FAILED;
  }
  DNS_QUERY_STATUS status = DNS_FAILED;
  switch (ask_over_udp(query, *message, deadline, &status, records)) {
    case UDP_FINAL:
      return status;
    case UDP_TRUNCATED:
      // TCP gets the same message and the same deadline, so the time spent on UDP counts against
      // it.
      return ask_over_tcp(query, *message, deadline, records);
    case UDP_FAILED:
      break;
  }
  records->clear();
  return DNS_FAILED;
}
