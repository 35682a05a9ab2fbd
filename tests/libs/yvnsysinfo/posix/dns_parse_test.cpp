// Reading DNS answers on recorded messages: the records of the answer section, and refusal of
// messages that cannot be read (truncation, compression loops, short record data).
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

}  // namespace
