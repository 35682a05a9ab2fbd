// DNS messages: the query written for a name, answers read from recorded messages (the records
// of the answer section, and refusal of messages that cannot be read: truncation, compression
// loops, short record data), and the reply to a query told from other datagrams.
#include <gtest/gtest.h>

#include <string>

#include "yvnsysinfo/common/dns.h"

namespace {

using BYTES = std::vector<unsigned char>;

BYTES bytes(std::initializer_list<int> list) {
  BYTES out;
  for (int b : list) out.push_back(static_cast<unsigned char>(b));
  return out;
}

// An answer to "mail.test" (type MX) with `answers` and `count` records announced.
BYTES message(const BYTES& answers, int count, int type = 15) {
  BYTES m = bytes({0x12, 0x34, 0x85, 0x80, 0, 1, 0, count, 0, 0, 0, 0});
  BYTES question = bytes({4, 'm', 'a', 'i', 'l', 4, 't', 'e', 's', 't', 0, 0, type, 0, 1});
  m.insert(m.end(), question.begin(), question.end());
  m.insert(m.end(), answers.begin(), answers.end());
  return m;
}

BYTES record(int type, const BYTES& data) {
  BYTES r = bytes({0xC0, 0x0C, 0, type, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(data.size())});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(DnsParse, ReadsRecordedAnswers) {
  // What dnsmasq sends for an MX record: the exchange written out in full.
  BYTES mx = record(15, bytes({0, 10, 3, 'm', 'x', '1', 0xC0, 0x0C}));
  BYTES txt = record(16, bytes({3, 'v', '=', '1', 1, 'x'}));
  BYTES a = record(1, bytes({192, 0, 2, 1}));
  BYTES aaaa = record(28, BYTES(16, 0));
  BYTES all = mx;
  for (const BYTES* r : {&txt, &a, &aaaa}) all.insert(all.end(), r->begin(), r->end());
  std::vector<DNS_ANSWER_RECORD> records;
  ASSERT_TRUE(dns_parse_answer(message(all, 4), &records));
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(
      "mail.test            MX       10 mx1.mail.test\n"
      "mail.test            TXT      \"v=1 x\"\n"
      "mail.test            A        192.0.2.1\n"
      "mail.test            T_28    ",
      format_dns_records(records));
  ASSERT_TRUE(dns_parse_answer(message({}, 0), &records));
  EXPECT_TRUE(records.empty());
}

TEST(DnsParse, RefusesWhatCannotBeRead) {
  BYTES loop = record(5, bytes({3, 'a', 'b', 'c', 0xC0, 39}));  // points at its own label
  BYTES self = bytes({0xC0, 27, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
  BYTES short_a = record(1, bytes({192, 0, 2}));
  BYTES short_srv = record(33, bytes({0, 1, 0, 2}));
  BYTES bad_txt = record(16, bytes({5, 'a'}));
  BYTES a = record(1, bytes({192, 0, 2, 1}));
  BYTES cut(a.begin(), a.end() - 2);
  std::vector<DNS_ANSWER_RECORD> records;
  for (const BYTES& m :
       {message(loop, 1), message(self, 1), message(short_a, 1), message(short_srv, 1),
        message(bad_txt, 1), message(cut, 1), message(a, 2), BYTES(5, 0)}) {
    EXPECT_FALSE(dns_parse_answer(m, &records)) << m.size();
  }
}

TEST(DnsParse, NamesAsTheResolverLibraryWritesThem) {
  // A label with a dot, a blank, a quote and a byte beyond ASCII; the root.
  BYTES odd = record(12, bytes({4, 'a', '.', ' ', '"', 1, 0xE9, 0}));
  BYTES root = bytes({0, 0, 2, 0, 1, 0, 0, 0, 60, 0, 1, 0});
  BYTES all = odd;
  all.insert(all.end(), root.begin(), root.end());
  std::vector<DNS_ANSWER_RECORD> records;
  ASSERT_TRUE(dns_parse_answer(message(all, 2), &records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("a\\.\\032\\\".\\233", records[0].host);
  EXPECT_EQ("", records[1].name);
  EXPECT_EQ("", records[1].host);
}

TEST(DnsParse, RefusesWhatDoesNotAddUp) {
  BYTES a = record(1, bytes({192, 0, 2, 1}));
  // Trailing bytes after the last section.
  BYTES trailing = message(a, 1);
  trailing.push_back(0);
  // A name in the data running past the data's end, into the next record (whose owner, the
  // root, ends it).
  BYTES beyond = record(5, bytes({3, 'a', 'b', 'c'}));
  BYTES next = bytes({0, 0, 2, 0, 1, 0, 0, 0, 60, 0, 1, 0});
  beyond.insert(beyond.end(), next.begin(), next.end());
  // An authority record cut short.
  BYTES authority = message(a, 1);
  authority[9] = 1;
  BYTES pointer_ahead = record(5, bytes({0xC0, 60}));
  BYTES label_type = record(5, bytes({0x41, 'x', 0}));
  std::vector<DNS_ANSWER_RECORD> records;
  for (const BYTES& m : {trailing, message(beyond, 2), authority, message(pointer_ahead, 1),
                         message(label_type, 1)}) {
    EXPECT_FALSE(dns_parse_answer(m, &records)) << m.size();
  }
  // An authority section that is whole is read past.
  BYTES with_authority = message(a, 1);
  with_authority[9] = 1;
  BYTES soa = record(6, bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}));
  with_authority.insert(with_authority.end(), soa.begin(), soa.end());
  ASSERT_TRUE(dns_parse_answer(with_authority, &records));
  EXPECT_EQ(1u, records.size());
}

TEST(DnsQuery, IsWrittenForTheNameAndType) {
  std::optional<BYTES> query = dns_build_query("mail.test", 15, 0x1234);
  ASSERT_TRUE(query);
  EXPECT_EQ(bytes({0x12, 0x34, 0x01, 0, 0,   1,   0,   0,   0, 0, 0,  0, 4, 'm',
                   'a',  'i',  'l',  4, 't', 'e', 's', 't', 0, 0, 15, 0, 1}),
            *query);
  EXPECT_EQ(dns_build_query("mail.test.", 15, 0x1234), query);
  EXPECT_EQ(bytes({0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}), dns_build_query(".", 2, 1));
  // Escapes: a dot inside a label, and a byte by its code.
  std::optional<BYTES> escaped = dns_build_query("a\\.b\\233.c", 1, 0);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(bytes({4, 'a', '.', 'b', 0xE9, 1, 'c', 0}),
            BYTES(escaped->begin() + 12, escaped->end() - 4));
  const std::string label63(63, 'l');
  EXPECT_TRUE(dns_build_query(label63 + ".test", 1, 0));
  EXPECT_FALSE(dns_build_query(label63 + "l.test", 1, 0));
  // 255 bytes in all at most: four labels of 63 and the root make 257.
  EXPECT_TRUE(
      dns_build_query(label63 + "." + label63 + "." + label63 + "." + std::string(61, 'l'), 1, 0));
  EXPECT_FALSE(dns_build_query(label63 + "." + label63 + "." + label63 + "." + label63, 1, 0));
  for (const char* bad : {"a..b", ".a", "a\\", "a\\25", "a\\256", "a\\2x5"}) {
    EXPECT_FALSE(dns_build_query(bad, 1, 0)) << bad;
  }
}

// The answer to dns_build_query("mail.test", MX, 0x1234) with `flags` and the records.
BYTES reply_to_query(int flags_high, int flags_low, const BYTES& answers, int count) {
  BYTES m = message(answers, count);
  m[2] = static_cast<unsigned char>(flags_high);
  m[3] = static_cast<unsigned char>(flags_low);
  return m;
}

TEST(DnsReply, TellsTheAnswerFromOtherDatagrams) {
  const BYTES query = *dns_build_query("MAIL.test", 15, 0x1234);
  BYTES mx = record(15, bytes({0, 10, 3, 'm', 'x', '1', 0xC0, 0x0C}));
  DNS_QUERY_STATUS status = DNS_FAILED;
  std::vector<DNS_ANSWER_RECORD> records;
  struct {
    BYTES reply;
    DNS_REPLY_KIND kind;
    DNS_QUERY_STATUS status;
    size_t records;
  } cases[] = {
      {reply_to_query(0x85, 0x80, mx, 1), DNS_REPLY_FINAL, DNS_ANSWERED, 1},
      {reply_to_query(0x85, 0x80, {}, 0), DNS_REPLY_FINAL, DNS_NO_RECORDS, 0},
      {reply_to_query(0x85, 0x83, {}, 0), DNS_REPLY_FINAL, DNS_FAILED, 0},  // no such name
      {reply_to_query(0x81, 0x82, {}, 0), DNS_REPLY_FINAL, DNS_FAILED, 0},  // server failure
      {reply_to_query(0x85, 0x80, mx, 2), DNS_REPLY_FINAL, DNS_FAILED, 0},  // unreadable
      {reply_to_query(0x87, 0x80, {}, 0), DNS_REPLY_TRUNCATED, DNS_FAILED, 0},
      {reply_to_query(0x05, 0x80, mx, 1), DNS_REPLY_OTHER, DNS_FAILED, 0},  // a query
      {reply_to_query(0x8D, 0x80, mx, 1), DNS_REPLY_OTHER, DNS_FAILED, 0},  // another opcode
      {BYTES(5, 0), DNS_REPLY_OTHER, DNS_FAILED, 0},
  };
  for (const auto& c : cases) {
    status = DNS_FAILED;
    EXPECT_EQ(c.kind, dns_read_reply(c.reply, query, &status, &records)) << c.reply.size();
    EXPECT_EQ(c.status, status) << c.reply.size();
    EXPECT_EQ(c.records, records.size()) << c.reply.size();
  }
  // Another id, another name or another type is no answer to this query.
  BYTES other_id = reply_to_query(0x85, 0x80, mx, 1);
  other_id[1] = 0x35;
  BYTES other_name = reply_to_query(0x85, 0x80, mx, 1);
  other_name[14] = 'x';
  BYTES other_type = reply_to_query(0x85, 0x80, mx, 1);
  other_type[24] = 16;
  for (const BYTES& r : {other_id, other_name, other_type}) {
    EXPECT_EQ(DNS_REPLY_OTHER, dns_read_reply(r, query, &status, &records));
  }
  // An error that names no question answers the query; a success that names none does not.
  BYTES header_only(query.begin(), query.begin() + 12);
  header_only[2] = 0x81;
  header_only[3] = 0x81;
  header_only[5] = 0;
  EXPECT_EQ(DNS_REPLY_FINAL, dns_read_reply(header_only, query, &status, &records));
  EXPECT_EQ(DNS_FAILED, status);
  header_only[3] = 0x80;
  EXPECT_EQ(DNS_REPLY_OTHER, dns_read_reply(header_only, query, &status, &records));
}

}  // namespace
