// net.dns and net.dns.record: the records of one answer in neutral form, the query the platform
// side runs (win32/dns.cpp: the system's resolver, bounded by Timeout; posix/dns.cpp: the
// resolver library), the query of our own to a named server (dns_server.cpp), the DNS messages
// it sends and reads (dns_message.cpp), and the text the records are written as. Nothing here
// keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yvncomms/comms.h"

constexpr int DNS_TYPE_NUMBER_A = 1;
constexpr int DNS_TYPE_NUMBER_SOA = 6;
constexpr int DNS_TYPE_NUMBER_ANY = 255;
// Output of net.dns.record and each name taken from an answer: at most 2047 characters.
constexpr size_t DNS_TEXT_SIZE = 2048;
constexpr uint16_t DNS_PORT = 53;
// The largest DNS message (over TCP; UDP answers are far smaller).
constexpr size_t DNS_MESSAGE_MAX = 65535;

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

// The server an item names, as the first parameter gave it and resolved once for the check.
struct DNS_SERVER {
  std::string given;
  std::string numeric;  // the address as text, for logs and the TCP connection
  NET_ADDR address;     // a datagram address with port DNS_PORT
};

struct DNS_QUERY {
  // The server to ask; none: the system's resolver.
  std::optional<DNS_SERVER> server;
  std::string zone;
  int type = DNS_TYPE_NUMBER_SOA;
  int timeout = 1;  // seconds per try, where the resolver takes it
  int count = 2;    // tries, where the resolver takes it
};

// The platform's query: the answer-section records into *records. Never uses a cache, and never
// takes longer than the agent's Timeout.
DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records);

// The type number of a type name of the table (case-insensitive), or std::nullopt.
std::optional<int> dns_type_by_name(std::string_view name);
// The name written for a type number ("T_%d" for those without one, in a per-thread buffer).
const char* dns_type_name(int type);
// True for the types whose data is one host name: NS, MD, MF, CNAME, MB, MG, MR, PTR.
bool dns_type_is_one_name(int type);

// The records as net.dns.record writes them, cut at 2047 characters. std::nullopt when a record
// has no owner name.
std::optional<std::string> format_dns_records(std::span<const DNS_ANSWER_RECORD> records);

// How long each try of a query waits and how many tries there are: the item's time-out and count
// as far as they fit for `servers` servers into the agent's Timeout, at least one try of one
// second.
struct DNS_TRY_LIMITS {
  int wait_seconds;
  int tries;
};
DNS_TRY_LIMITS dns_try_limits(int timeout, int count, int servers, int item_timeout);

// The first parameter of the DNS items, resolved: a dotted IPv4 address, an IPv6 address, or a
// host name looked up through the system's resolver (its first address is asked). std::nullopt
// for a malformed address; for a name that does not resolve too, with the reason in *message.
std::optional<DNS_SERVER> dns_server_param(std::string_view text, std::string* message);

// The query message for one name and type, with recursion desired. The zone is written with dots
// between labels and an optional dot at the end; a backslash takes the next character literally,
// or with three digits the byte of that decimal code. std::nullopt for a name that cannot be sent
// (an empty label, a label over 63 bytes, a name over 255 bytes).
std::optional<std::vector<unsigned char>> dns_build_query(std::string_view zone, int type,
                                                          uint16_t id);

// The answer-section records of a DNS message. false for a message that cannot be read:
// truncated, trailing bytes, bad names (pointers that do not lead back in the message, which
// rules out loops), record data shorter than its type needs or names beyond their data. Names are
// written with dots between labels (the root as the empty text), with a backslash before each of
// the characters ".;\"\\()@$" and "\DDD" for bytes that are no printable ASCII.
bool dns_parse_answer(std::span<const unsigned char> message,
                      std::vector<DNS_ANSWER_RECORD>* records);

// What a datagram says to the query it may answer.
enum DNS_REPLY_KIND {
  DNS_REPLY_OTHER,      // not the answer to this query (another id, question or no reply at all)
  DNS_REPLY_TRUNCATED,  // the answer did not fit: to be asked again over TCP
  DNS_REPLY_FINAL,      // *status and *records are the outcome
};
DNS_REPLY_KIND dns_read_reply(std::span<const unsigned char> reply,
                              std::span<const unsigned char> query, DNS_QUERY_STATUS* status,
                              std::vector<DNS_ANSWER_RECORD>* records);

// Asks query.server itself: over UDP, as many tries as dns_try_limits allows, then over TCP when
// the answer came truncated; all of it before `deadline`. Failures are logged (debug).
DNS_QUERY_STATUS dns_query_server(const DNS_QUERY& query, const TCP_DEADLINE& deadline,
                                  std::vector<DNS_ANSWER_RECORD>* records);
