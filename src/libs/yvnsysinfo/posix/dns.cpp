// The DNS query through the resolver library (res_nquery on a resolver state of our own, which
// asks the server named by the item when there is one) and the reading of the answer (ns_parse).
// The library keeps no cache, so every query reaches a server.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "yvnsysinfo/common/dns.h"
#include "yvnsysinfo/item_settings.h"

namespace {

// The largest DNS message.
constexpr size_t DNS_MESSAGE_SIZE = 65536;

// Resolver state released on every path.
struct RESOLVER {
  struct __res_state state;
  bool open = false;
  RESOLVER() { std::memset(&state, 0, sizeof state); }
  ~RESOLVER() {
    if (open) res_nclose(&state);
  }
};

// A name inside the record data; false for a bad one (a compression loop included).
bool expand_name(const ns_msg& handle, const unsigned char* at, std::string* out) {
  char name[NS_MAXDNAME];
  if (dn_expand(ns_msg_base(handle), ns_msg_end(handle), at, name, sizeof name) < 0) return false;
  *out = name;
  out->resize(std::min(out->size(), DNS_TEXT_SIZE - 1));
  return true;
}

// The length of the name at `at` within the data, or -1.
int name_length(const ns_msg& handle, const unsigned char* at) {
  char name[NS_MAXDNAME];
  return dn_expand(ns_msg_base(handle), ns_msg_end(handle), at, name, sizeof name);
}

uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Character strings (a length byte, then the bytes) filling the whole data.
bool read_strings(const unsigned char* data, size_t size, std::vector<std::string>* out) {
  size_t pos = 0;
  while (pos < size) {
    size_t n = data[pos++];
    if (pos + n > size) return false;
    out->emplace_back(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
  }
  return true;
}

bool read_record(const ns_msg& handle, const ns_rr& rr, DNS_ANSWER_RECORD* r) {
  r->name = std::string(ns_rr_name(rr));
  r->name->resize(std::min(r->name->size(), DNS_TEXT_SIZE - 1));
  r->type = ns_rr_type(rr);
  const unsigned char* data = ns_rr_rdata(rr);
  const size_t size = ns_rr_rdlen(rr);
  switch (r->type) {
    case ns_t_a: {
      if (4 != size) return false;
      char text[INET_ADDRSTRLEN];
      if (nullptr == inet_ntop(AF_INET, data, text, sizeof text)) return false;
      r->address = text;
      return true;
    }
    case ns_t_ns:
    case ns_t_md:
    case ns_t_mf:
    case ns_t_cname:
    case ns_t_mb:
    case ns_t_mg:
    case ns_t_mr:
    case ns_t_ptr:
      return expand_name(handle, data, &r->host);
    case ns_t_soa: {
      int first = name_length(handle, data);
      if (first < 0) return false;
      int second = name_length(handle, data + first);
      if (second < 0 || static_cast<size_t>(first + second) + 20 > size) return false;
      if (!expand_name(handle, data, &r->host) || !expand_name(handle, data + first, &r->host2)) {
        return false;
      }
      const unsigned char* numbers = data + first + second;
      for (int i = 0; i < 5; i++) r->soa[i] = get32(numbers + 4 * i);
      return true;
    }
    case ns_t_null:
      r->data_length = size;
      return true;
    case ns_t_hinfo:
    case ns_t_txt:
      return read_strings(data, size, &r->strings);
    case ns_t_minfo: {
      int first = name_length(handle, data);
      return first >= 0 && expand_name(handle, data, &r->host) &&
             expand_name(handle, data + first, &r->host2);
    }
    case ns_t_mx:
      if (size < 3) return false;
      r->preference = get16(data);
      return expand_name(handle, data + 2, &r->host);
    case ns_t_srv:
      if (size < 7) return false;
      r->preference = get16(data);
      r->weight = get16(data + 2);
      r->port = get16(data + 4);
      return expand_name(handle, data + 6, &r->host);
    default:
      return true;
  }
}

void limit_resolver_time(const DNS_QUERY& query, int item_timeout, res_state state) {
  // The resolver waits up to retrans seconds for each of its servers on each of retry tries;
  // the item's own time-out and count are kept as far as they fit into the item's Timeout, so a
  // server that never answers cannot hold the thread beyond it.
  const int servers = std::max(1, state->nscount);
  const int budget = std::max(1, item_timeout);
  const int retrans = std::clamp(query.timeout, 1, std::max(1, budget / servers));
  state->retrans = retrans;
  state->retry = std::clamp(query.count, 1, std::max(1, budget / (retrans * servers)));
}

}  // namespace

bool dns_parse_answer(std::span<const unsigned char> message,
                      std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  ns_msg handle;
  if (0 != ns_initparse(message.data(), static_cast<int>(message.size()), &handle)) return false;
  for (int i = 0; i < ns_msg_count(handle, ns_s_an); i++) {
    ns_rr rr;
    if (0 != ns_parserr(&handle, ns_s_an, i, &rr)) return false;
    DNS_ANSWER_RECORD record;
    if (!read_record(handle, rr, &record)) return false;
    records->push_back(std::move(record));
  }
  return true;
}

DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  RESOLVER resolver;
  res_state state = &resolver.state;
  if (0 != res_ninit(state)) return DNS_FAILED;
  resolver.open = true;
  if (query.server) {
    // The resolver keeps IPv6 servers of its configuration apart; drop them so that only the
    // item's server is asked (the first slot's is released by res_nclose).
    for (int i = 1; i < MAXNS; i++) {
      std::free(state->_u._ext.nsaddrs[i]);
      state->_u._ext.nsaddrs[i] = nullptr;
    }
    state->nscount = 1;
    sockaddr_in& server = state->nsaddr_list[0];
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(NS_DEFAULTPORT);
    std::memcpy(&server.sin_addr, query.server->data(), 4);
  }
  limit_resolver_time(query, item_settings.timeout, state);
  std::vector<unsigned char> answer(DNS_MESSAGE_SIZE);
  int n = res_nquery(state, query.zone.c_str(), ns_c_in, query.type, answer.data(),
                     static_cast<int>(answer.size()));
  if (n < 0) return NO_DATA == state->res_h_errno ? DNS_NO_RECORDS : DNS_FAILED;
  if (!dns_parse_answer(std::span<const unsigned char>(answer.data(), static_cast<size_t>(n)),
                        records)) {
    records->clear();
    return DNS_FAILED;
  }
  return DNS_ANSWERED;
}
