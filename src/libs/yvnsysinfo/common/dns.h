// net.dns and net.dns.record: the records of one answer in neutral form, the query the platform
// side runs (win32/dns.cpp: DnsQuery_W; posix/dns.cpp: the resolver library) and the text they are
// written as. Nothing here keeps state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr int DNS_TYPE_NUMBER_A = 1;
constexpr int DNS_TYPE_NUMBER_SOA = 6;
constexpr int DNS_TYPE_NUMBER_ANY = 255;
// Output of net.dns.record and each name taken from an answer: at most 2047 characters.
constexpr size_t DNS_TEXT_SIZE = 2048;

// One answer-section record with the fields its type has (the others stay empty).
struct DNS_ANSWER_RECORD {
  std::optional<std::string> name;  // the owner; absent when the answer had none
  int type = 0;
  std::string address;      // A: dotted decimal
  std::string host;         // NS, MD, MF, CNAME, MB, MG, MR, PTR; MX exchange; SRV target;
                            // SOA primary server; MINFO mailbox
  std::string host2;        // SOA administrator mailbox; MINFO errors mailbox
  uint32_t soa[5] = {};     // serial, refresh, retry, expire, default TTL
  uint16_t preference = 0;  // MX; SRV priority
  uint16_t weight = 0;
  uint16_t port = 0;
  std::vector<std::string> strings;  // TXT, HINFO
  size_t data_length = 0;            // NULL
};

enum DNS_QUERY_STATUS {
  DNS_ANSWERED,    // the records are the answer (possibly none)
  DNS_NO_RECORDS,  // the name exists without records of the type
  DNS_FAILED,      // no answer, an error answer, or one that cannot be read
};

struct DNS_QUERY {
  // The IPv4 address of the server to ask, in network order; none: the system's resolver.
  std::optional<std::array<unsigned char, 4>> server;
  std::string zone;
  int type = DNS_TYPE_NUMBER_SOA;
  int timeout = 1;  // seconds per try, where the resolver takes it
  int count = 2;    // tries, where the resolver takes it
};

// The platform's query: the answer-section records into *records. Never uses a cache.
DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records);

// The type number of a type name of the table (case-insensitive), or std::nullopt.
std::optional<int> dns_type_by_name(std::string_view name);
// The name written for a type number ("T_%d" for those without one, in a per-thread buffer).
const char* dns_type_name(int type);

// The records as net.dns.record writes them, cut at 2047 characters. std::nullopt when a record
// has no owner name.
std::optional<std::string> format_dns_records(std::span<const DNS_ANSWER_RECORD> records);

// The answer-section records of a DNS message (posix/dns.cpp; tests feed it recorded answers).
// false for a message that cannot be read: truncated, bad names (compression loops included),
// record data shorter than its type needs.
bool dns_parse_answer(std::span<const unsigned char> message,
                      std::vector<DNS_ANSWER_RECORD>* records);
