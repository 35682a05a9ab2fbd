// The telnet dialogue over a loopback connection: the test plays the server on the accepted end
// with plain socket calls, the dialogue runs on the connecting end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvncomms/telnet.h"

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// A connected pair: `client` for the dialogue (non-blocking), `server` for the test.
struct TELNET_PAIR {
  // `server` listens, then holds the accepted connection.
  TCP_SOCKET server, client;
  bool ok = false;

  TELNET_PAIR() {
    if (SUCCEED != yvn_tcp_listen(server, "127.0.0.1", 0)) return;
    int port = yvn_tcp_listen_port(server, 0);
    if (SUCCEED !=
        yvn_tcp_connect(client, std::nullopt, "127.0.0.1", static_cast<uint16_t>(port), 5))
      return;
    if (SUCCEED != yvn_tcp_accept(server)) return;
    ok = 0 == net_set_blocking(client.socket.get(), false);
  }
  void send(const std::string& data) {
    ASSERT_EQ(SUCCEED,
              yvn_tcp_send_raw(
                  server, {reinterpret_cast<const unsigned char*>(data.data()), data.size()}, 5));
  }
  // What the dialogue has written, up to a quiet spell.
  std::string replies() {
    net_set_receive_timeout(server.socket.get(), 300);
    std::string all;
    char buf[512];
    long n;
    while ((n = net_recv(server.socket.get(), buf, sizeof buf)) > 0)
      all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

TEST(Telnet, NegotiatesAndFindsThePrompt) {
  TELNET_PAIR pair;
  ASSERT_TRUE(pair.ok);
  // SUPPRESS-GO-AHEAD is agreed to once; other options are refused; WONT and DONT for options not
  // in force get no answer; a subnegotiation and IAC IAC leave no text of their own but 255.
  pair.send(bytes({IAC, DO,   3, IAC, DO,   1, IAC, WILL, 1,  IAC, WONT, 5,   IAC, DONT, 7,
                   IAC, WILL, 3, IAC, WILL, 3, IAC, SB,   24, 1,   ':',  IAC, IAC, IAC,  SE}) +
            "Welcome \xff\xff\xe9\r\nlogin:  ");
  EXPECT_EQ(SUCCEED, telnet_test_login(pair.client.socket.get(), 5));
  EXPECT_EQ(bytes({IAC, WILL, 3, IAC, WONT, 1, IAC, DONT, 1, IAC, DO, 3}), pair.replies());
}

TEST(Telnet, NoPromptCases) {
  struct CASE {
    const char* name;
    std::string script;
    bool close;
  };
  const CASE cases[] = {
      {"word without colon", "Password", false},
      {"colon inside a subnegotiation", "text" + bytes({IAC, SB, 24, ':', IAC, SE}), false},
      {"prompt, then closed", "login: ", true},
      {"only blanks", "     ", false},
  };
  for (const CASE& c : cases) {
    TELNET_PAIR pair;
    ASSERT_TRUE(pair.ok);
    pair.send(c.script);
    if (c.close) yvn_tcp_close(pair.server);
    const auto started = CLOCK::now();
    EXPECT_EQ(FAIL, telnet_test_login(pair.client.socket.get(), 1)) << c.name;
    EXPECT_LT(CLOCK::now() - started, std::chrono::milliseconds(2500)) << c.name;
  }
}

TEST(Telnet, EndlessNegotiationIsBoundByTheTimeOut) {
  TELNET_PAIR pair;
  ASSERT_TRUE(pair.ok);
  std::atomic<bool> stop{false};
  std::thread talker([&] {
    const std::string burst = bytes({IAC, DO, 1, IAC, WILL, 1});
    while (!stop) {
      if (net_send(pair.server.socket.get(), burst.data(), burst.size()) < 0) break;
      net_recv(pair.server.socket.get(), nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto started = CLOCK::now();
  EXPECT_EQ(FAIL, telnet_test_login(pair.client.socket.get(), 1));
  EXPECT_LT(CLOCK::now() - started, std::chrono::milliseconds(2500));
  stop = true;
  talker.join();
}

}  // namespace
