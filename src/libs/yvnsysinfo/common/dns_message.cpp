// DNS messages (RFC 1035) as the DNS items write and read them: the query for one name and type,
// and the records of an answer's answer section. Outside input throughout: every read is
// bounded by the message.
#include <algorithm>
#include <cstdio>

#include "yvnsysinfo/common/dns.h"

namespace {

constexpr size_t DNS_HEADER_SIZE = 12;
constexpr size_t DNS_NAME_MAX = 255;
constexpr size_t DNS_LABEL_MAX = 63;
constexpr size_t DNS_RECORD_FIXED = 10;  // type, class, TTL, data length
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr uint16_t DNS_FLAG_RESPONSE = 0x8000;
constexpr uint16_t DNS_FLAG_TRUNCATED = 0x0200;
constexpr uint16_t DNS_FLAG_RECURSION_DESIRED = 0x0100;
constexpr int DNS_RCODE_NOERROR = 0;

using BYTES = std::span<const unsigned char>;

uint16_t get16(BYTES m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }

uint32_t get32(BYTES m, size_t at) {
  return (static_cast<uint32_t>(get16(m, at)) << 16) | get16(m, at + 2);
}

void put16(std::vector<unsigned char>& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

// The characters the resolver library writes with a backslash inside a label.
bool special_in_label(unsigned char c) {
  return '"' == c || '.' == c || ';' == c || '\\' == c || '(' == c || ')' == c || '@' == c ||
         '$' == c;
}

void append_label(std::string* text, BYTES label) {
  for (unsigned char c : label) {
    if (special_in_label(c)) {
      text->push_back('\\');
      text->push_back(static_cast<char>(c));
    } else if (c > 0x20 && c < 0x7f) {
      text->push_back(static_cast<char>(c));
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\%03u", c);
      text->append(code);
    }
  }
}

// The name at `at` as text into *text (when given). *end is where what follows the name begins:
// after its terminating zero, or after its first pointer. Each pointer must lead to a place
// before the labels it continues, so that a walk always ends.
bool read_name(BYTES m, size_t at, std::string* text, size_t* end) {
  size_t pos = at;
  size_t run_start = at;
  size_t wire = 1;  // the terminating zero
  bool jumped = false;
  if (nullptr != text) text->clear();
  for (;;) {
    if (pos >= m.size()) return false;
    const unsigned length = m[pos];
    if (0xC0 == (length & 0xC0)) {
      if (pos + 1 >= m.size()) return false;
      const size_t target = ((length & 0x3F) << 8) | m[pos + 1];
      if (!jumped) *end = pos + 2;
      if (target >= run_start) return false;
      jumped = true;
      run_start = pos = target;
      continue;
    }
    // 0x40 and 0x80 introduce label types that are not in use.
    if (0 != (length & 0xC0)) return false;
    pos++;
    if (0 == length) break;
    wire += length + 1;
    if (pos + length > m.size() || wire > DNS_NAME_MAX) return false;
    if (nullptr != text) {
      if (!text->empty()) text->push_back('.');
      append_label(text, m.subspan(pos, length));
    }
    pos += length;
  }
  if (!jumped) *end = pos;
  return true;
}

// A name inside record data ending at `limit`: its own labels must lie within the data.
bool read_data_name(BYTES m, size_t at, size_t limit, std::string* text, size_t* end) {
  if (!read_name(m, at, text, end) || *end > limit) return false;
  text->resize(std::min(text->size(), DNS_TEXT_SIZE - 1));
  return true;
}

// Character strings (a length byte, then the bytes) filling the data exactly.
bool read_strings(BYTES data, std::vector<std::string>* out) {
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t n = data[pos++];
    if (pos + n > data.size()) return false;
    out->emplace_back(reinterpret_cast<const char*>(data.data() + pos), n);
    pos += n;
  }
  return true;
}

// The fields of a record's data [at, limit) by its type.
bool read_data(BYTES m, size_t at, size_t limit, DNS_ANSWER_RECORD* r) {
  const size_t size = limit - at;
  size_t end = 0;
  switch (r->type) {
    case 1: {  // A
      if (4 != size) return false;
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", m[at], m[at + 1], m[at + 2], m[at + 3]);
      r->address = text;
      return true;
    }
    case 6: {  // SOA
      size_t second = 0;
      if (!read_data_name(m, at, limit, &r->host, &second) ||
          !read_data_name(m, second, limit, &r->host2, &end) || end + 20 > limit) {
        return false;
      }
      for (int i = 0; i < 5; i++) r->soa[i] = get32(m, end + 4 * static_cast<size_t>(i));
      return true;
    }
    case 10:  // NULL
      r->data_length = size;
      return true;
    case 13:  // HINFO, TXT
    case 16:
      return read_strings(m.subspan(at, size), &r->strings);
    case 14: {  // MINFO
      size_t second = 0;
      return read_data_name(m, at, limit, &r->host, &second) &&
             read_data_name(m, second, limit, &r->host2, &end);
    }
    case 15:  // MX
      if (size < 3) return false;
      r->preference = get16(m, at);
      return read_data_name(m, at + 2, limit, &r->host, &end);
    case 33:  // SRV
      if (size < 7) return false;
      r->preference = get16(m, at);
      r->weight = get16(m, at + 2);
      r->port = get16(m, at + 4);
      return read_data_name(m, at + 6, limit, &r->host, &end);
    default:
      return !dns_type_is_one_name(r->type) || read_data_name(m, at, limit, &r->host, &end);
  }
}

// One resource record at *pos; with `record` its owner and data are read, without it only its
// bounds are checked. *pos moves past it.
bool read_record(BYTES m, size_t* pos, DNS_ANSWER_RECORD* record) {
  std::string owner;
  size_t at = 0;
  if (!read_name(m, *pos, nullptr != record ? &owner : nullptr, &at)) return false;
  if (at + DNS_RECORD_FIXED > m.size()) return false;
  const size_t limit = at + DNS_RECORD_FIXED + get16(m, at + 8);
  if (limit > m.size()) return false;
  if (nullptr != record) {
    owner.resize(std::min(owner.size(), DNS_TEXT_SIZE - 1));
    record->name = std::move(owner);
    record->type = get16(m, at);
    if (!read_data(m, at + DNS_RECORD_FIXED, limit, record)) return false;
  }
  *pos = limit;
  return true;
}

struct QUESTION {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
};

// The first question of a message with at least one.
bool read_question(BYTES m, QUESTION* q) {
  size_t end = 0;
  if (m.size() < DNS_HEADER_SIZE || 0 == get16(m, 4) ||
      !read_name(m, DNS_HEADER_SIZE, &q->name, &end) || end + 4 > m.size()) {
    return false;
  }
  q->type = get16(m, end);
  q->klass = get16(m, end + 2);
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ('A' <= x && x <= 'Z' ? x + 32 : x) == ('A' <= y && y <= 'Z' ? y + 32 : y);
         });
}

// The labels of a zone written as text, in the wire form.
bool zone_labels(std::string_view zone, std::vector<unsigned char>* out) {
  if ("." == zone) zone = "";
  std::string label;
  size_t wire = 1;
  for (size_t i = 0; i <= zone.size(); i++) {
    if (i == zone.size() || '.' == zone[i]) {
      // An empty label only as the dot that ends the name.
      if (label.empty() && !(i == zone.size() && (zone.empty() || '.' == zone.back()))) {
        return false;
      }
      if (label.empty()) break;
      if (label.size() > DNS_LABEL_MAX) return false;
      wire += label.size() + 1;
      out->push_back(static_cast<unsigned char>(label.size()));
      out->insert(out->end(), label.begin(), label.end());
      label.clear();
      continue;
    }
    char c = zone[i];
    if ('\\' == c) {
      if (++i == zone.size()) return false;
      c = zone[i];
      if ('0' <= c && c <= '9') {
        if (i + 2 >= zone.size()) return false;
        int code = 0;
        for (size_t k = i; k < i + 3; k++) {
          if (zone[k] < '0' || zone[k] > '9') return false;
          code = code * 10 + (zone[k] - '0');
        }
        if (code > 255) return false;
        c = static_cast<char>(code);
        i += 2;
      }
    }
    label.push_back(c);
  }
  out->push_back(0);
  return wire <= DNS_NAME_MAX;
}

}  // namespace

std::optional<std::vector<unsigned char>> dns_build_query(std::string_view zone, int type,
                                                          uint16_t id) {
  std::vector<unsigned char> query;
  put16(query, id);
  put16(query, DNS_FLAG_RECURSION_DESIRED);
  put16(query, 1);  // one question, no records
  put16(query, 0);
  put16(query, 0);
  put16(query, 0);
  if (!zone_labels(zone, &query)) return std::nullopt;
  put16(query, static_cast<uint16_t>(type));
  put16(query, DNS_CLASS_IN);
  return query;
}

bool dns_parse_answer(BYTES message, std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  if (message.size() < DNS_HEADER_SIZE) return false;
  size_t pos = DNS_HEADER_SIZE;
  for (uint16_t i = 0, n = get16(message, 4); i < n; i++) {
    size_t end = 0;
    if (!read_name(message, pos, nullptr, &end) || end + 4 > message.size()) return false;
    pos = end + 4;
  }
  for (uint16_t i = 0, n = get16(message, 6); i < n; i++) {
    DNS_ANSWER_RECORD record;
    if (!read_record(message, &pos, &record)) return false;
    records->push_back(std::move(record));
  }
  // The other sections only have to be whole, and nothing may follow them.
  for (uint16_t i = 0, n = get16(message, 8) + get16(message, 10); i < n; i++) {
    if (!read_record(message, &pos, nullptr)) return false;
  }
  return pos == message.size();
}

DNS_REPLY_KIND dns_read_reply(BYTES reply, BYTES query, DNS_QUERY_STATUS* status,
                              std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  if (reply.size() < DNS_HEADER_SIZE || query.size() < DNS_HEADER_SIZE ||
      get16(reply, 0) != get16(query, 0)) {
    return DNS_REPLY_OTHER;
  }
  const uint16_t flags = get16(reply, 2);
  const int rcode = flags & 0x000F;
  // The opcode is the query's (0); a reply that names no question can only be an error.
  if (0 == (flags & DNS_FLAG_RESPONSE) || 0 != (flags & 0x7800)) return DNS_REPLY_OTHER;
  QUESTION asked, answered;
  if (!read_question(query, &asked)) return DNS_REPLY_OTHER;
  if (0 == get16(reply, 4)) {
    if (DNS_RCODE_NOERROR == rcode) return DNS_REPLY_OTHER;
  } else if (!read_question(reply, &answered) || !same_name(asked.name, answered.name) ||
             asked.type != answered.type || asked.klass != answered.klass) {
    return DNS_REPLY_OTHER;
  }
  if (0 != (flags & DNS_FLAG_TRUNCATED)) return DNS_REPLY_TRUNCATED;
  if (DNS_RCODE_NOERROR != rcode) {
    *status = DNS_FAILED;
  } else if (0 == get16(reply, 6)) {
    *status = DNS_NO_RECORDS;
  } else {
    *status = dns_parse_answer(reply, records) ? DNS_ANSWERED : DNS_FAILED;
    if (DNS_FAILED == *status) records->clear();
  }
  return DNS_REPLY_FINAL;
}
