// The pieces of the network checks that need no socket: the HTTP request, the NTP packet and its
// reply, the SSH banner and the parameter errors that fail before any connection.
#include <gtest/gtest.h>

#include <cstring>

#include "handler_call.h"
#include "yvnsysinfo/common/net.h"

namespace {

// Fixed inputs go through the functions that build requests and read replies, and the results are
// compared with exact text, bytes or numbers. Builders and readers signal refusal by a result that
// tests false. The NTP replies come from a small helper that fills in only the fields the reader
// is tested on. The last test calls whole item handlers with parameters they must reject.
TEST(HttpRequest, IsBuiltAsWrittenAndRefusesHeaderInjectionAndOverflow) {
  EXPECT_EQ("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
            build_http_request("localhost", "index.html"));
  // One slash is put before the path whatever it starts with, so "/a" becomes "//a".
  EXPECT_EQ("GET //a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            build_http_request("h", "/a"));
  // A bare IPv6 address gets brackets in the Host line; one that has them is not wrapped again.
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
            build_http_request("::1", ""));
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: [fe80::1]\r\nConnection: close\r\n\r\n",
            build_http_request("[fe80::1]", ""));
  EXPECT_FALSE(build_http_request("h\r\nX: 1", ""));
  EXPECT_FALSE(build_http_request("h", "a\nX: 1"));
  // 45 characters of fixed text: a host of 2002 characters fills the buffer's 2047 exactly.
  EXPECT_TRUE(build_http_request(std::string(2002, 'h'), ""));
  // 2003 and 45 make 2048, one character over the limit.
  EXPECT_FALSE(build_http_request(std::string(2003, 'h'), ""));
  EXPECT_FALSE(build_http_request("h", std::string(2047, 'p')));
}

TEST(NtpRequest, IsAClientRequestWithTheTimeStampByteByByte) {
  unsigned char packet[NTP_PACKET_SIZE];
  build_ntp_request(3913056000.5, packet);
  // 0x1B is 00 011 011 in bits: no leap warning, version 3, mode 3 for a client.
  EXPECT_EQ(0x1B, packet[0]);
  EXPECT_EQ(15, packet[1]);
  EXPECT_EQ(8, packet[2]);
  for (int i = 3; i < 40; i++) EXPECT_EQ(0, packet[i]) << i;
  // 3913056000 = 0xE93C7F00, and .5 is 0x80000000.
  const unsigned char stamp[8] = {0xE9, 0x3C, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(stamp, packet + 40, 8));
}

// Builds a reply that is zero except for the first byte, the stratum and the seconds at offset 32.
// Another size gives a reply of the wrong length, but it must be at least 36 for the writes to
// stay inside.
std::vector<unsigned char> reply(unsigned char first, unsigned char stratum, uint32_t seconds,
                                 size_t size = NTP_PACKET_SIZE) {
  std::vector<unsigned char> r(size, 0);
  r[0] = first;
  r[1] = stratum;
  // Highest byte first, by shifts of 24, 16, 8 and 0: 0xE93C3E00 is stored as E9 3C 3E 00.
  for (int i = 0; i < 4; i++) r[32 + i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
  return r;
}

TEST(NtpReply, TakesOnlyServerRepliesAndKeepsTheEra) {
  // 0x24 is version 4 and 0x1C below is version 3, both with mode 4, a server's reply.
  EXPECT_EQ(0xE93C3E00u - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x24, 2, 0xE93C3E00)));
  // After 2036 the seconds wrap; the value goes on in 64 bits.
  EXPECT_EQ((1ull << 32) + 16 - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x1C, 1, 16)));
  // The last second before the wrap still counts in the first era, with no 2^32 added.
  EXPECT_EQ(0xFFFFFFFFu - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x24, 2, 0xFFFFFFFF)));
  EXPECT_FALSE(ntp_reply_time(reply(0x23, 2, 0xE93C3E00)));  // mode 3: a client's request
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 0, 0xE93C3E00)));  // stratum 0: kiss-o'-death
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0)));
  // One byte short of a packet is refused, and so is a longer one.
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0xE93C3E00, 47)));
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0xE93C3E00, 68)));
}

TEST(SshBanner, FirstCompleteLineWithTheVersionPair) {
  int major = 0, minor = 0;
  EXPECT_TRUE(ssh_banner_version("SSH-2.0-Server_1\r\n", &major, &minor));
  EXPECT_EQ(2, major);
  EXPECT_EQ(0, minor);
  // Lines before the banner are skipped, and the minor number is read whole, as 99.
  EXPECT_TRUE(ssh_banner_version("hello\nSSH-1.99-x\n", &major, &minor));
  EXPECT_EQ(1, major);
  EXPECT_EQ(99, minor);
  // Without a line end the banner may be incomplete, so it is not read.
  EXPECT_FALSE(ssh_banner_version("SSH-2.0-NoLineEnd", &major, &minor));
  EXPECT_FALSE(ssh_banner_version("SSH-x.0-a\n", &major, &minor));
  EXPECT_FALSE(ssh_banner_version("", &major, &minor));
}

TEST(ServiceParameters, PortErrorsCarryTheirMessages) {
  // The empty second parameter holds the place of the address; 70000 is above the highest port,
  // 65535.
  Call bad = call(metric_net_tcp_service, {"ssh", "", "70000"});
  EXPECT_EQ(METRIC_FAIL, bad.status);
  EXPECT_EQ("Invalid \"port\" parameter", bad.result.message);
  Call missing = call(metric_net_tcp_service_perf, {"tcp"});
  EXPECT_EQ(METRIC_FAIL, missing.status);
  EXPECT_EQ("Required \"port\" parameter missing", missing.result.message);
  EXPECT_EQ(METRIC_FAIL, call(metric_net_tcp_service, {"nosuch"}).status);
  EXPECT_EQ(METRIC_FAIL, call(metric_net_tcp_port, {"", "99999"}).status);
  EXPECT_EQ(METRIC_FAIL, call(metric_web_page_regexp, {"h", "", "80"}).status);
}

}  // namespace
