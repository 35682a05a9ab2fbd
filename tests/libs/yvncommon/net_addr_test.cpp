// Tests of the address and host-name syntax checks.
#include "yvncommon/net_addr.h"

#include <gtest/gtest.h>

#include <string>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

TEST(NetAddrTest, IsIp4) {
  // Only the form is checked: four groups of one to three digits. So 999 and 000 pass as groups,
  // while 1234 fails for its length, not its value.
  const char* good[] = {"10.0.0.1", "999.1.1.1", "0.0.0.0", "127.000.0.1"};
  const char* bad[] = {"10.0.0", "10.0.0.1.", "1..2.3",  "1234.1.1.1", "",
                       ".1.2.3", "1.2.3.4.5", "1.2.3.a", "1.2.3.4 ",   "::1"};
  for (const char* text : good) EXPECT_EQ(is_ip4(text), SUCCEED) << text;
  for (const char* text : bad) EXPECT_EQ(is_ip4(text), FAIL) << text;
}

TEST(NetAddrTest, IsIp6) {
  const char* good[] = {"::1", "fe80::1", "1:2:3:4:5:6:7:8", "1::", "FE80::ABCD:1", "2001:db8::"};
  // A group has at most four hexadecimal digits and "::" may occur once. A zone suffix, an
  // embedded IPv4 tail and "::" with no group at all are refused too.
  const char* bad[] = {"::",   "1::2::3",           "fe80::1%1", "::ffff:1.2.3.4", "12345::1",
                       ":::1", "1:2:3:4:5:6:7:8:9", "1:2",       "fe80::12345",    "g::1",
                       ""};
  for (const char* text : good) EXPECT_EQ(is_ip6(text), SUCCEED) << text;
  for (const char* text : bad) EXPECT_EQ(is_ip6(text), FAIL) << text;
}

TEST(NetAddrTest, IsIpTakesEitherFamily) {
  EXPECT_EQ(is_ip("192.168.1.1"), SUCCEED);
  EXPECT_EQ(is_ip("::1"), SUCCEED);
  EXPECT_EQ(is_ip("localhost"), FAIL);
}

TEST(NetAddrTest, ChecksLogTheirDebugRecords) {
  // The records are written at debug level only, and they must reach stderr for the capture to see
  // them. The log settings outlast this test, so the level is put back to warning once the text is
  // taken.
  open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_DEBUG, nullptr);
  testing::internal::CaptureStderr();
  is_ip("::1");
  std::string err = testing::internal::GetCapturedStderr();
  open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_WARNING, nullptr);

  // The order shows the control flow: is_ip tries IPv4 first and turns to IPv6 only after that
  // check has failed.
  const char* records[] = {"In is_ip() ip:'::1'", "In is_ip4() ip:'::1'", "End of is_ip4():FAIL",
                           "In is_ip6() ip:'::1'", "End of is_ip6():SUCCEED"};
  size_t pos = 0;
  for (const char* record : records) {
    // The search starts where the previous record was found, so the records must appear in this
    // order, though other text may stand between them. No record is a prefix of another, so one
    // position cannot serve for two.
    size_t at = err.find(record, pos);
    ASSERT_NE(at, std::string::npos) << record << " in order, in:\n" << err;
    pos = at;
  }
}

TEST(NetAddrTest, CheckHostname) {
  // Besides letters and digits, a name may hold a space, an underscore, a dash and a dot.
  EXPECT_EQ(check_hostname("Web server_01"), SUCCEED);
  EXPECT_EQ(check_hostname("a-b.c"), SUCCEED);
  // The longest accepted name has 64 characters; one more is refused.
  EXPECT_EQ(check_hostname(std::string(64, 'h')), SUCCEED);
  EXPECT_EQ(check_hostname(std::string(65, 'h')), FAIL);
  EXPECT_EQ(check_hostname(""), FAIL);
  EXPECT_EQ(check_hostname("host/1"), FAIL);
  EXPECT_EQ(check_hostname("h\xc3\xa9"), FAIL);  // only ASCII letters
  EXPECT_FALSE(is_hostname_char('\t'));
  EXPECT_TRUE(is_hostname_char('_'));
}
