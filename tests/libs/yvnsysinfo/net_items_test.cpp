// The pieces of the network checks that need no socket: the HTTP request and where its response
// ends, the NTP packet and its reply, the SSH banner and the parameter errors that fail before any
// connection.
#include <gtest/gtest.h>

#include <cstring>

#include "handler_call.h"
#include "yvnsysinfo/common/net.h"

namespace {

TEST(HttpRequest, IsBuiltAsWrittenAndRefusesHeaderInjection) {
  // The path is given without a leading slash; the builder puts one in front.
  EXPECT_EQ("GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
            build_http_request("localhost", "index.html"));
  // The slash is added even when the path already has one, so "/a" is requested as "//a".
  EXPECT_EQ("GET //a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            build_http_request("h", "/a"));
  // A bare IPv6 address gets brackets in the Host header; the next case already has them and must
  // not get a second pair.
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n",
            build_http_request("::1", ""));
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: [fe80::1]\r\nConnection: close\r\n\r\n",
            build_http_request("[fe80::1]", ""));
  // A CR or LF in the host or the path yields no request at all, since the text after it would go
  // out as a header line of its own.
  EXPECT_FALSE(build_http_request("h\r\nX: 1", ""));
  EXPECT_FALSE(build_http_request("h", "a\nX: 1"));
  EXPECT_FALSE(build_http_request("h", "a\rb"));
  // No length of its own limits the request: the longest path kept and a long host fit.
  const std::string path(2047, 'p');
  EXPECT_EQ("GET /" + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            build_http_request("h", path));
  EXPECT_TRUE(build_http_request(std::string(3000, 'h'), path));
}

// `response` followed by `after`: a response that ends has its end where `response` does.
struct RESPONSE_END_CASE {
  std::string response;
  // Bytes that arrive behind the response and must be left unconsumed when the end is found.
  std::string after;
  // When false, the whole text is consumed and the reader still reports no end.
  bool ends;
};

// Only the status line, so each case adds its own headers and the blank line that closes them.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Each text fed at once and byte by byte: the end is found at the same place.
void expect_end(const RESPONSE_END_CASE& c) {
  const std::string text = c.response + c.after;
  HTTP_RESPONSE_END whole;
  // feed() returns how many bytes it took: up to the end of the response if there is one,
  // otherwise everything.
  EXPECT_EQ(c.ends ? c.response.size() : text.size(), whole.feed(text)) << text;
  EXPECT_EQ(c.ends, whole.complete()) << text;

  HTTP_RESPONSE_END bytes;
  size_t at = 0;
  // The loop stops at the byte that completes the response, so "at" finishes as the number of
  // bytes taken and can be compared with the result of the single feed.
  for (; at < text.size() && !bytes.complete(); at++) {
    EXPECT_EQ(1u, bytes.feed(std::string_view(text).substr(at, 1))) << text << " at " << at;
  }
  EXPECT_EQ(c.ends, bytes.complete()) << text;
  EXPECT_EQ(c.ends ? c.response.size() : text.size(), at) << text;
  if (c.ends) {
    // Once complete, the reader takes nothing more.
    EXPECT_EQ(0u, bytes.feed("more")) << text;
  }
}

TEST(HttpResponseEnd, FoundFromTheLengthTheChunksOrTheStatus) {
  // Chunk sizes are hexadecimal: "A;ext=1" announces ten bytes, its extension is ignored, and the
  // "Expires" trailer still belongs to the response. The size 10000000000000000 is 2^64, one more
  // than 64 bits hold, and the twenty-digit Content-Length is too large as well, so neither gives
  // an end.
  const RESPONSE_END_CASE cases[] = {
      {kOk + "Content-Length: 5\r\n\r\nhello", "", true},
      {kOk + "content-length:  5 \r\nX: y\r\n\r\nhello", " and more", true},
      {kOk + "Content-Length: 0\r\n\r\n", "next", true},
      {kOk + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "", true},
      // Bare line feeds end lines too.
      {"HTTP/1.0 200 OK\nContent-Length: 2\n\nok", "ay", true},
      {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "after", true},
      // The coding frames the body, not the length beside it.
      {kOk + "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n" +
           "A;ext=1\r\n0123456789\r\n0\r\nExpires: never\r\n\r\n",
       "", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + kOk +
           "Content-Length: 1\r\n\r\n!",
       "", true},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", "nothing", true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "", true},
      {"\r\n" + kOk + "Content-Length: 1\r\n\r\n!", "", true},
      // Nothing tells the end.
      {kOk + "\r\nbody", "", false},
      {"HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nbody", "", false},
      {kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "", false},
      {kOk + "Content-Length: 5x\r\n\r\nhello", "", false},
      {kOk + "Content-Length: -5\r\n\r\nhello", "", false},
      {kOk + "Content-Length: 99999999999999999999\r\n\r\n", "", false},
      {kOk + "Transfer-Encoding: chunked, gzip\r\nContent-Length: 1\r\n\r\n!", "", false},
      {kOk + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n0\r\n\r\n", "", false},
      {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello!!\r\n0\r\n\r\n", "", false},
      {kOk + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "", false},
      {"HTTP/1.1 101 Switching Protocols\r\nContent-Length: 0\r\n\r\nframes", "", false},
      {"SSH-2.0-server\r\n\r\n", "", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "", false},
      // Not there yet.
      {kOk + "Content-Length: 1000\r\n\r\nnot yet", "", false},
      {kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n", "", false},
  };
  for (const RESPONSE_END_CASE& c : cases) expect_end(c);
}

TEST(HttpResponseEnd, OverlongHeadersAndChunkLinesLeaveTheEndToTheClose) {
  const std::string length = "Content-Length: 0\r\n";
  // The usable length stands behind the overlong header, so it must not be picked up once the
  // limit is passed.
  expect_end(
      {kOk + "X: " + std::string(HTTP_HEADER_MAX, 'x') + "\r\n" + length + "\r\n", "", false});
  expect_end({kOk + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(HTTP_CHUNK_LINE_MAX, 'e') +
                  "\r\n!\r\n0\r\n\r\n",
              "", false});
  // A header block of exactly the most that is read.
  const size_t room = HTTP_HEADER_MAX - kOk.size() - length.size() - 2;
  // "X: " and its line end take five bytes, so room - 5 filler bytes bring the block to exactly
  // HTTP_HEADER_MAX, counting the status line and the closing blank line. The case after it is one
  // byte longer and finds no end.
  expect_end({kOk + length + "X: " + std::string(room - 5, 'x') + "\r\n" + "\r\n", "", true});
  expect_end({kOk + length + "X: " + std::string(room - 4, 'x') + "\r\n" + "\r\n", "", false});
}

TEST(NtpRequest, IsAClientRequestWithTheTimeStampByteByByte) {
  // Left uninitialized, so the zeros checked below have to be written by the builder itself.
  unsigned char packet[NTP_PACKET_SIZE];
  build_ntp_request(3913056000.5, packet);
  // 0x1B is 00 011 011 in binary: no leap warning, version 3, mode 3 for a client.
  EXPECT_EQ(0x1B, packet[0]);
  EXPECT_EQ(15, packet[1]);
  EXPECT_EQ(8, packet[2]);
  for (int i = 3; i < 40; i++) EXPECT_EQ(0, packet[i]) << i;
  // 3913056000 = 0xE93C7F00, and .5 is 0x80000000.
  const unsigned char stamp[8] = {0xE9, 0x3C, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00};
  // The transmit time fills the last eight bytes, most significant byte first: four of seconds,
  // then four of binary fraction.
  EXPECT_EQ(0, std::memcmp(stamp, packet + 40, 8));
}

std::vector<unsigned char> reply(unsigned char first, unsigned char stratum, uint32_t seconds,
                                 size_t size = NTP_PACKET_SIZE) {
  std::vector<unsigned char> r(size, 0);
  r[0] = first;
  r[1] = stratum;
  // The seconds go into bytes 32 to 35, highest byte first (shifts of 24, 16, 8 and 0). The field
  // at byte 40 stays zero, so the expected times can only come from here. A size below 36 would
  // write past the vector.
  for (int i = 0; i < 4; i++) r[32 + i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
  return r;
}

TEST(NtpReply, TakesOnlyServerRepliesAndKeepsTheEra) {
  // The low three bits of 0x24 and of 0x1C below are 4, the server mode; the version bits differ
  // (4 and 3) and both are accepted.
  EXPECT_EQ(0xE93C3E00u - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x24, 2, 0xE93C3E00)));
  // After 2036 the seconds wrap; the value goes on in 64 bits.
  EXPECT_EQ((1ull << 32) + 16 - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x1C, 1, 16)));
  // The largest 32-bit value still counts in the first era, while the small value 16 above is
  // moved up by 2^32.
  EXPECT_EQ(0xFFFFFFFFu - NTP_UNIX_OFFSET, ntp_reply_time(reply(0x24, 2, 0xFFFFFFFF)));
  EXPECT_FALSE(ntp_reply_time(reply(0x23, 2, 0xE93C3E00)));  // mode 3: a client's request
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 0, 0xE93C3E00)));  // stratum 0: kiss-o'-death
  // Zero seconds means that no time was set, so it is not read as the start of an era.
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0)));
  // The size has to fit in both directions: 47 bytes are too few and 68 too many.
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0xE93C3E00, 47)));
  EXPECT_FALSE(ntp_reply_time(reply(0x24, 2, 0xE93C3E00, 68)));
}

TEST(SshBanner, FirstCompleteLineWithTheVersionPair) {
  int major = 0, minor = 0;
  EXPECT_TRUE(ssh_banner_version("SSH-2.0-Server_1\r\n", &major, &minor));
  EXPECT_EQ(2, major);
  EXPECT_EQ(0, minor);
  // A line before the banner is passed over, and the minor number is read as a whole number, 99.
  EXPECT_TRUE(ssh_banner_version("hello\nSSH-1.99-x\n", &major, &minor));
  EXPECT_EQ(1, major);
  EXPECT_EQ(99, minor);
  // Without a line end the banner may still be arriving, so no version is reported yet.
  EXPECT_FALSE(ssh_banner_version("SSH-2.0-NoLineEnd", &major, &minor));
  EXPECT_FALSE(ssh_banner_version("SSH-x.0-a\n", &major, &minor));
  EXPECT_FALSE(ssh_banner_version("", &major, &minor));
}

TEST(ServiceParameters, PortErrorsCarryTheirMessages) {
  // 70000 is above 65535, the highest port number.
  Call bad = call(metric_net_tcp_service, {"ssh", "", "70000"});
  EXPECT_EQ(METRIC_FAIL, bad.status);
  EXPECT_EQ("Invalid \"port\" parameter", bad.result.message);
  // "tcp" names no protocol with a port of its own, so leaving the port out is an error.
  Call missing = call(metric_net_tcp_service_perf, {"tcp"});
  EXPECT_EQ(METRIC_FAIL, missing.status);
  EXPECT_EQ("Required \"port\" parameter missing", missing.result.message);
  EXPECT_EQ(METRIC_FAIL, call(metric_net_tcp_service, {"nosuch"}).status);
  EXPECT_EQ(METRIC_FAIL, call(metric_net_tcp_port, {"", "99999"}).status);
  // The parameters stop after the port, so there is no pattern to search for.
  EXPECT_EQ(METRIC_FAIL, call(metric_web_page_regexp, {"h", "", "80"}).status);
}

}  // namespace
