// net.dns and net.dns.record (also under their older keys net.tcp.dns and net.tcp.dns.query):
// parameters (the server among them), the type table and the text of the records. The query is
// the platform's.
#include "yvnsysinfo/common/dns.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/common/net.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

constexpr const char* DNS_DEFAULT_ZONE = "example.com";
// The largest 32-bit signed value, so number_param can cast what it has parsed to int without
// loss.
constexpr uint64_t DNS_NUMBER_MAX = 2147483647;

struct DNS_TYPE_ROW {
  const char* name;
  int type;
};

// The names accepted as the type parameter.
constexpr DNS_TYPE_ROW dns_types[] = {
    {"ANY", 255},  {"A", 1},      {"NS", 2},  {"MD", 3},   {"MF", 4},    {"CNAME", 5},
    {"SOA", 6},    {"MB", 7},     {"MG", 8},  {"MR", 9},   {"NULL", 10}, {"PTR", 12},
    {"HINFO", 13}, {"MINFO", 14}, {"MX", 15}, {"TXT", 16}, {"SRV", 33},
};

// Holds the longest "T_%d" text: two characters, up to 11 for an int and the terminating zero make
// 14. Each thread has its own, so concurrent items do not overwrite each other's text.
thread_local char dns_type_buffer[16];

// An empty parameter gives `absent` without a range check; anything else must be a number from 1
// up. On failure *out is left untouched.
bool number_param(std::string_view text, int absent, int* out) {
  if (text.empty()) {
    *out = absent;
    return true;
  }
  uint32_t value = 0;
  if (SUCCEED != parse_uint_range(text, text.size(), &value, sizeof value, 1, DNS_NUMBER_MAX)) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Four decimal groups of 0 to 255.
bool ip4_text(std::string_view text) {
  // The first three groups each end at a dot and are cut off with it; the fourth is all that
  // remains. "127.1" fails in the second round, where no dot is left, and in "1.2.3.4.5" the last
  // group is "4.5", which is no number.
  for (size_t i = 0; i < 4; i++) {
    size_t dot = text.find('.');
    std::string_view group = i < 3 ? text.substr(0, dot) : text;
    if ((i < 3 && std::string_view::npos == dot) || group.empty() || group.size() > 3) {
      return false;
    }
    if (SUCCEED != parse_uint_range(group, group.size(), nullptr, 0, 0, 255)) return false;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

// Fills *query in parameter order: server, zone, type, time-out, count. *message is set only when
// a server name does not resolve; the other failures leave it empty, and fail_with then sets no
// message.
bool dns_params(const ITEM_REQUEST& request, DNS_QUERY* query, std::string* message) {
  if (request_param_count(request) > 5) return false;
  std::string_view ip = request_param_or_empty(request, 0);
  if (!ip.empty()) {
    // The server is resolved here, so a bad one fails the item before any query is sent. Without
    // the parameter query->server stays empty, which selects the system's resolver.
    query->server = dns_server_param(ip, message);
    if (!query->server) return false;
  }
  char zone[DNS_TEXT_SIZE];
  copy_bounded(zone, request_param_or_empty(request, 1), sizeof zone);
  // The text is copied into the query's own string, so the local buffer may go out of scope.
  query->zone = '\0' == zone[0] ? DNS_DEFAULT_ZONE : zone;
  std::string_view type = request_param_or_empty(request, 2);
  if (type.empty()) {
    query->type = DNS_TYPE_NUMBER_SOA;
  } else if (std::optional<int> number = dns_type_by_name(type)) {
    query->type = *number;
  } else {
    return false;
  }
  return number_param(request_param_or_empty(request, 3), 1, &query->timeout) &&
         number_param(request_param_or_empty(request, 4), 2, &query->count);
}

// Appends to a fixed buffer of DNS_TEXT_SIZE bytes; what does not fit is cut.
struct DNS_TEXT {
  char buffer[DNS_TEXT_SIZE] = {};
  size_t used = 0;

  void append(const char* fmt, ...) YVN_PRINTF(2, 3) {
    // One byte is kept for the terminating zero: at 2047 used bytes the buffer is full and further
    // text is dropped.
    if (used + 1 >= sizeof buffer) return;
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buffer + used, sizeof buffer - used, fmt, args);
    va_end(args);
    // vsnprintf returns the length the text would have had, not what it wrote. With 2040 bytes
    // used and a text of 20, the sum of 2060 is brought back to 2047, so `used` stays within the
    // buffer.
    if (n > 0) used = std::min(used + static_cast<size_t>(n), sizeof buffer - 1);
  }
};

// Fails the handler, with the message when there is one.
int fail_with(ITEM_RESULT& result, std::string message) {
  if (!message.empty()) result_set_message(&result, std::move(message));
  return METRIC_FAIL;
}

}  // namespace

// The wait is settled first and the tries get what is left. With time-out 2, count 3, one server
// and 5 seconds, the wait is 2 and the tries 5 / 2 = 2; with time-out 5, three servers and 10
// seconds, the wait is 10 / 3 = 3 and the tries 10 / 9 = 1. The inner max calls keep each upper
// bound at 1 or more, as std::clamp needs a lower bound that is not above the upper. With more
// servers than seconds the one-second minimum exceeds the budget, so callers still need a
// deadline.
DNS_TRY_LIMITS dns_try_limits(int timeout, int count, int servers, int item_timeout) {
  servers = std::max(1, servers);
  const int budget = std::max(1, item_timeout);
  const int wait = std::clamp(timeout, 1, std::max(1, budget / servers));
  return {wait, std::clamp(count, 1, std::max(1, budget / (wait * servers)))};
}

std::optional<DNS_SERVER> dns_server_param(std::string_view text, std::string* message) {
  const std::string given(text);
  const std::string port = std::to_string(DNS_PORT);
  // Digits and dots only: a dotted IPv4 address or nothing (no shortened forms such as 127.1);
  // with a colon an IPv6 address; anything else a name for the system's resolver.
  const bool ip4 = std::string_view::npos == text.find_first_not_of("0123456789.");
  const bool ip6 = std::string_view::npos != text.find(':');
  if (ip4 && !ip4_text(text)) return std::nullopt;
  int flags = NET_RESOLVE_HINTS | NET_RESOLVE_DATAGRAM;
  // An address given as digits must not cause a lookup, so the resolver is told to take it as a
  // number.
  if (ip4 || ip6) flags |= NET_RESOLVE_NUMERIC;
  net_startup();
  std::vector<NET_ADDR> addrs;
  const int rc = net_resolve(given.c_str(), port.c_str(), flags, &addrs);
  if (0 != rc || addrs.empty()) {
    // Only a name gets a message; an address that fails leaves *message as it was.
    if (!ip4 && !ip6) {
      *message = yvn_format("Cannot resolve DNS server \"%s\": %s", given.c_str(),
                            0 != rc ? net_resolve_error_text(rc).c_str() : "no address");
      // The item's message does not leave the agent: the log tells the cause.
      yvn_log(LOG_LEVEL_DEBUG, "%s", message->c_str());
    }
    return std::nullopt;
  }
  // The numeric text starts as the given one. The outcome of net_numeric_host is not checked, so a
  // failure there does not fail the item.
  DNS_SERVER server{.given = given, .numeric = given, .address = addrs.front()};
  std::string error;
  net_numeric_host(server.address, &server.numeric, &error);
  return server;
}

std::optional<int> dns_type_by_name(std::string_view name) {
  for (const DNS_TYPE_ROW& row : dns_types) {
    std::string_view known(row.name);
    // The sizes must match as well, since the comparison covers only name.size() characters:
    // otherwise "A" would match the first row, "ANY", and give 255.
    if (known.size() == name.size() && 0 == strncase_compare(known, name, name.size())) {
      return row.type;
    }
  }
  return std::nullopt;
}

bool dns_type_is_one_name(int type) {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:
      return true;
    default:
      return false;
  }
}

const char* dns_type_name(int type) {
  // WKS has a name in the output but is not in the table, so it is not accepted as a type
  // parameter.
  if (11 == type) return "WKS";
  for (const DNS_TYPE_ROW& row : dns_types) {
    // ANY is a type to ask for, not one of a record, so 255 is written as "T_255".
    if (row.type == type && 255 != type) return row.name;
  }
  format_into(dns_type_buffer, sizeof dns_type_buffer, "T_%d", type);
  return dns_type_buffer;
}

// Writes one line per record: the owner padded to 20 characters, the type name padded to 8, then
// the data by type. Text beyond the buffer is cut without failing, but a missing owner discards
// everything.
std::optional<std::string> format_dns_records(std::span<const DNS_ANSWER_RECORD> records) {
  DNS_TEXT text;
  for (const DNS_ANSWER_RECORD& r : records) {
    if (!r.name) return std::nullopt;
    text.append("%-20s", r.name->c_str());
    // The name may lie in the per-thread buffer, which the next unknown type overwrites; append
    // copies it at once.
    text.append(" %-8s", dns_type_name(r.type));
    switch (r.type) {
      case 1:
        text.append(" %s", r.address.c_str());
        break;
      case 6:
        text.append(" %s %s %lu %lu %lu %lu %lu", r.host.c_str(), r.host2.c_str(),
                    static_cast<unsigned long>(r.soa[0]), static_cast<unsigned long>(r.soa[1]),
                    static_cast<unsigned long>(r.soa[2]), static_cast<unsigned long>(r.soa[3]),
                    static_cast<unsigned long>(r.soa[4]));
        break;
      case 10:
        text.append(" len:%lu", static_cast<unsigned long>(r.data_length));
        break;
      case 13:
        for (const std::string& s : r.strings) text.append(" \"%s\"", s.c_str());
        break;
      case 14:
        text.append(" %s %s", r.host.c_str(), r.host2.c_str());
        break;
      case 15:
        text.append(" %hu %s", r.preference, r.host.c_str());
        break;
      case 16:
        text.append(" \"");
        for (const std::string& s : r.strings) text.append("%s ", s.c_str());
        // Each string was followed by a space, and the last one goes before the closing quote: "a"
        // and "b" become "a b" inside one pair of quotes. The character is checked because a full
        // buffer may have cut the space off.
        if (!r.strings.empty() && text.used > 0 && ' ' == text.buffer[text.used - 1]) {
          text.buffer[--text.used] = '\0';
        }
        text.append("\"");
        break;
      case 33:
        text.append(" %hu %hu %hu %s", r.preference, r.weight, r.port, r.host.c_str());
        break;
      default:
        // Other types have no data in the text, WKS included.
        if (dns_type_is_one_name(r.type)) text.append(" %s", r.host.c_str());
        break;
    }
    text.append("\n");
  }
  std::string out(text.buffer, text.used);
  // Line ends separate records, so the last is dropped; no records give an empty text.
  if (!out.empty() && '\n' == out.back()) out.pop_back();
  return out;
}

int metric_net_dns(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  DNS_QUERY query;
  std::string message;
  if (!dns_params(request, &query, &message)) return fail_with(result, std::move(message));
  std::vector<DNS_ANSWER_RECORD> records;
  // A failed query is a value of 0 and not a failed item. DNS_NO_RECORDS counts as 1, because the
  // server did answer.
  result_set_uint(&result, DNS_FAILED == dns_query(query, &records) ? 0 : 1);
  return METRIC_OK;
}

int metric_net_dns_record(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  DNS_QUERY query;
  std::string message;
  if (!dns_params(request, &query, &message)) return fail_with(result, std::move(message));
  std::vector<DNS_ANSWER_RECORD> records;
  DNS_QUERY_STATUS status = dns_query(query, &records);
  // Here a failed query does fail the item, unlike in metric_net_dns, and no message is set.
  if (DNS_FAILED == status) return METRIC_FAIL;
  std::optional<std::string> text = format_dns_records(records);
  if (!text) return METRIC_FAIL;
  result_set_text(&result, std::move(*text));
  return METRIC_OK;
}
