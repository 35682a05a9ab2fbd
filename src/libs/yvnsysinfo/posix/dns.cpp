// The DNS query on Linux: to the server an item names with the query of our own
// (dns_server.cpp), else through the resolver library (res_nquery on a resolver state of our own,
// its waits and tries kept within Timeout). The library keeps no cache, so every query reaches a
// server.
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>

#include "yvnsysinfo/common/dns.h"
#include "yvnsysinfo/item_settings.h"

namespace {

// Resolver state released on every path.
struct RESOLVER {
  struct __res_state state;
  bool open = false;
  RESOLVER() { std::memset(&state, 0, sizeof state); }
  ~RESOLVER() {
    if (open) res_nclose(&state);
  }
};

}  // namespace

DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  if (query.server) {
    return dns_query_server(query, TCP_DEADLINE::after_seconds(item_settings.timeout), records);
  }
  RESOLVER resolver;
  res_state state = &resolver.state;
  if (0 != res_ninit(state)) return DNS_FAILED;
  resolver.open = true;
  // The resolver waits up to retrans seconds for each of its servers on each of retry tries; a
  // server that never answers must not hold the thread beyond Timeout.
  const DNS_TRY_LIMITS limits =
      dns_try_limits(query.timeout, query.count, state->nscount, item_settings.timeout);
  state->retrans = limits.wait_seconds;
  state->retry = limits.tries;
  std::vector<unsigned char> answer(DNS_MESSAGE_MAX);
  int n = res_nquery(state, query.zone.c_str(), ns_c_in, query.type, answer.data(),
                     static_cast<int>(answer.size()));
  if (n < 0) return NO_DATA == state->res_h_errno ? DNS_NO_RECORDS : DNS_FAILED;
  const size_t length = std::min(static_cast<size_t>(n), answer.size());
  if (!dns_parse_answer(std::span<const unsigned char>(answer.data(), length), records)) {
    records->clear();
    return DNS_FAILED;
  }
  return DNS_ANSWERED;
}
