// Tests of the listener thread over loopback: requests and framed replies, requests in pieces, the
// Server check, the bounds on waiting connections and on the bytes of requests not yet whole, and
// a silent peer cut off by the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "yelvan_agent/config.h"
#include "yelvan_agent/daemon.h"
#include "yelvan_agent/listener.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

class Listener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_metric_tables(); }
  static void TearDownTestSuite() { free_metric_list(); }

  void SetUp() override {
    agent_running = 1;
    agent_config.server = "127.0.0.1";
    agent_config.timeout = 3;
    ASSERT_EQ(yvn_tcp_listen(listening, "127.0.0.1", 0), SUCCEED) << yvn_tcp_last_error();
    port = static_cast<uint16_t>(yvn_tcp_listen_port(listening, 0));
  }

  void TearDown() override {
    stop();
    yvn_tcp_close(listening);
    set_listener_max_waiting(0);
    set_listener_request_budget(0);
    agent_config = AGENT_CONFIG();
    agent_running = 1;
  }

  void start() {
    auto args = std::make_unique<THREAD_ARGS>();
    args->thread_number = 1;
    args->kind_number = 1;
    args->payload = &listening;
    thread = start_thread(listener_thread, std::move(args));
    ASSERT_NE(thread, nullptr);
  }

  void stop() {
    request_agent_stop();
    interrupt_listeners();
    EXPECT_EQ(wait_thread(thread), 0u);
  }

  // Connects (from `source` when given); FAIL-free or the test stops.
  void connect(TCP_SOCKET& client, const char* source = nullptr) {
    std::optional<std::string_view> from;
    if (source != nullptr) from = source;
    ASSERT_EQ(yvn_tcp_connect(client, from, "127.0.0.1", port, 10), SUCCEED)
        << yvn_tcp_last_error();
  }

  // Sends `request` and returns the reply's text, with *framed telling whether it came framed;
  // "" when the agent closed (or reset) the connection without answering.
  std::string ask(std::string_view request, bool* framed, const char* source = nullptr) {
    TCP_SOCKET client;
    connect(client, source);
    EXPECT_EQ(
        yvn_tcp_send_raw(
            client, {reinterpret_cast<const unsigned char*>(request.data()), request.size()}, 10),
        SUCCEED);
    char* reply = nullptr;
    int n = yvn_tcp_recv(client, &reply, YVN_TCP_READ_TO_CLOSE, 10);
    std::string text = n == FAIL ? std::string() : std::string(reply);
    *framed = n == static_cast<int>(text.size()) + 5;
    yvn_tcp_close(client);
    return text;
  }

  // Milliseconds until the agent closes `client` (reading nothing), or -1 within `limit_ms`.
  static long closed_after_ms(TCP_SOCKET& client, int limit_ms) {
    const auto begin = std::chrono::steady_clock::now();
    char* text = nullptr;
    const int rc = yvn_tcp_recv(client, &text, YVN_TCP_READ_TO_CLOSE, (limit_ms + 999) / 1000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
    return 0 == rc ? static_cast<long>(ms) : -1;
  }

  // Sends `data` on `client` as it is.
  static void send(TCP_SOCKET& client, std::string_view data) {
    ASSERT_EQ(yvn_tcp_send_raw(
                  client, {reinterpret_cast<const unsigned char*>(data.data()), data.size()}, 10),
              SUCCEED);
  }

  // The reply's text on `client` ("" when closed unanswered), its arrival after *ms.
  static std::string reply(TCP_SOCKET& client, long* ms = nullptr) {
    const auto begin = std::chrono::steady_clock::now();
    char* text = nullptr;
    const int n = yvn_tcp_recv(client, &text, YVN_TCP_READ_TO_CLOSE, 10);
    if (nullptr != ms) {
      *ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - begin)
                                  .count());
    }
    return n == FAIL ? std::string() : std::string(text);
  }

  TCP_SOCKET listening;
  uint16_t port = 0;
  std::unique_ptr<AGENT_THREAD> thread;
};

std::string framed_request(std::string_view payload) {
  std::string message(YVN_TCP_HEADER);
  uint64_t n = payload.size();
  for (int i = 0; i < 8; i++, n >>= 8) message += static_cast<char>(n & 0xff);
  return message += payload;
}

}  // namespace

TEST_F(Listener, AnswersEveryRequestFramed) {
  start();
  struct CASE {
    std::string request;
    const char* reply;
  } cases[] = {
      {"agent.ping\n", "1"},
      {framed_request("agent.ping"), "1"},
      {"agent.ping\r\n\r\n", "1"},
      {framed_request("agent.version\r\n"), YVN_VERSION},
      {"no.such.key\n", "YVN_NOTSUPPORTED"},
      {framed_request(""), "YVN_NOTSUPPORTED"},
  };
  for (const CASE& c : cases) {
    bool framed = false;
    EXPECT_EQ(ask(c.request, &framed), c.reply) << c.request;
    EXPECT_TRUE(framed) << c.request;
  }
}

TEST_F(Listener, FramedRequestArrivingInPieces) {
  start();
  const std::string request = framed_request("agent.ping");
  TCP_SOCKET client;
  connect(client);
  // The header whole (a first read of fewer bytes makes a plain request), then the length and
  // the key in pieces, with pauses so that each arrives on its own.
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 5}, {5, 9}, {9, 16}, {16, request.size()}}) {
    ASSERT_EQ(
        yvn_tcp_send_raw(
            client, {reinterpret_cast<const unsigned char*>(request.data()) + from, to - from}, 10),
        SUCCEED);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  char* reply = nullptr;
  ASSERT_EQ(yvn_tcp_recv(client, &reply, YVN_TCP_READ_TO_CLOSE, 10), 6) << yvn_tcp_last_error();
  EXPECT_STREQ(reply, "1");
  yvn_tcp_close(client);
}

TEST_F(Listener, LongPlainRequestInOneSegmentIsReadWhole) {
  start();
  // Past the static buffer; the key would be cut without its closing bracket if the listener
  // took fewer bytes than had arrived. A file that is not there gives "0".
  std::string key = "vfs.file.exists[./";
  for (int i = 0; i < 1490; i++) key += "x/";
  key += "]\n";
  bool framed = false;
  EXPECT_EQ(ask(key, &framed), "0");
  EXPECT_TRUE(framed);
}

TEST_F(Listener, RequestInPiecesIsAnsweredWhole) {
  start();
  const std::string framed = framed_request("agent.ping");
  const std::vector<std::vector<std::string>> cases = {
      {"agent.pi", "ng\n"},
      {"agent.ping\r", "\n"},
      {"a", "gent.ping", "\n"},
      // A frame header in pieces is a frame, not a plain request of its first bytes.
      {framed.substr(0, 2), framed.substr(2, 2), framed.substr(4)},
  };
  for (const std::vector<std::string>& pieces : cases) {
    TCP_SOCKET client;
    connect(client);
    for (const std::string& piece : pieces) {
      send(client, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ("1", reply(client)) << pieces.front();
    yvn_tcp_close(client);
  }
}

TEST_F(Listener, PlainRequestWithoutLineFeedIsAnsweredAtItsTimeout) {
  agent_config.timeout = 1;
  start();
  TCP_SOCKET client;
  connect(client);
  send(client, "agent.ping");
  long ms = 0;
  EXPECT_EQ("1", reply(client, &ms));
  EXPECT_GE(ms, 800);
  EXPECT_LT(ms, 2500);
  yvn_tcp_close(client);
}

namespace {

// test.length[text]: the length of its parameter.
int length_item(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  result_set_uint(&result, request_param_or_empty(request, 0).size());
  return METRIC_OK;
}

}  // namespace

TEST_F(Listener, KeyLongerThanAnyItemTakesIsRefused) {
  std::string error;
  METRIC length{"test.length", METRIC_FLAG_PARAMS, length_item, std::nullopt};
  if (register_metric(length, error) != SUCCEED) {
    ASSERT_EQ(error, "key \"test.length\" already exists");
  }
  start();
  auto key_of_length = [](size_t length) {
    std::string key = "test.length[";
    key.append(length - key.size() - 1, 'x');
    return key + "]";
  };
  const std::string longest = std::to_string(ITEM_KEY_MAX_LEN - 13);
  struct CASE {
    std::string request;
    std::string value;
  } cases[] = {
      {framed_request(key_of_length(ITEM_KEY_MAX_LEN)), longest},
      {framed_request(key_of_length(ITEM_KEY_MAX_LEN + 1)), "YVN_NOTSUPPORTED"},
      {key_of_length(ITEM_KEY_MAX_LEN) + "\r\n", longest},
      {key_of_length(ITEM_KEY_MAX_LEN + 1) + "\n", "YVN_NOTSUPPORTED"},
      // Far longer: only its beginning is kept, and it is refused all the same. What was kept
      // is not taken for a key of its own: here it would be a key with its line ends.
      {framed_request(key_of_length(3 * ITEM_KEY_MAX_LEN)), "YVN_NOTSUPPORTED"},
      {framed_request(key_of_length(ITEM_KEY_MAX_LEN) + std::string(LISTENER_KEPT_REQUEST, '\n') +
                      "more"),
       "YVN_NOTSUPPORTED"},
      // A NUL ends the text: what follows it, however long, is not part of the key.
      {framed_request(std::string("agent.ping\0", 11) + std::string(3 * ITEM_KEY_MAX_LEN, 'x')),
       "1"},
  };
  for (const CASE& c : cases) {
    bool framed = false;
    EXPECT_EQ(c.value, ask(c.request, &framed)) << c.request.size();
    EXPECT_TRUE(framed);
  }
}

TEST_F(Listener, RequestsNotYetWholeStayWithinTheBudget) {
  // Room for one growing buffer of 64 KiB: a second request that needs room drops the largest
  // one not yet whole, which is not itself; once whole, it is answered.
  set_listener_request_budget(64 * 1024);
  agent_config.timeout = 10;
  start();
  const std::string big = framed_request(std::string(1 << 20, 'b'));
  TCP_SOCKET stalled;
  connect(stalled);
  send(stalled, std::string_view(big).substr(0, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const std::string padded =
      framed_request(std::string("agent.ping\0", 11) + std::string(8000, 'p'));
  TCP_SOCKET second;
  connect(second);
  send(second, std::string_view(padded).substr(0, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ("", reply(stalled)) << "the largest request not yet whole is dropped";
  send(second, std::string_view(padded).substr(5000));
  EXPECT_EQ("1", reply(second));
  yvn_tcp_close(stalled);
  yvn_tcp_close(second);

  // A request that would pass the budget alone is dropped itself; short ones go on.
  TCP_SOCKET alone;
  connect(alone);
  send(alone, std::string_view(big).substr(0, 200000));
  EXPECT_EQ("", reply(alone));
  yvn_tcp_close(alone);
  bool framed = false;
  EXPECT_EQ("1", ask("agent.ping\n", &framed));
}

TEST(ListenerWaitingBound, ShareOfTheDescriptors) {
  struct CASE {
    long limit;
    int threads, others, listening;
    size_t bound;
  } cases[] = {
      {-1, 3, 2, 1, LISTENER_MAX_WAITING / 3},
      {-1, 1, 0, 1, LISTENER_MAX_WAITING},
      {1000000, 4, 2, 1, LISTENER_MAX_WAITING / 4},
      // 1024 less 32, the listening socket and 8 for each of 3 + 2 threads.
      {1024, 3, 2, 1, (1024 - 73) / 3},
      // A small limit keeps half of it.
      {64, 3, 2, 1, 32 / 3},
      {10, 100, 1, 2, 1},
      {0, 3, 1, 1, 1},
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(c.bound, listener_waiting_bound(c.limit, c.threads, c.others, c.listening))
        << c.limit << " " << c.threads;
  }
}

TEST_F(Listener, RejectedPeerGetsNothingAndOthersAreStillServed) {
  agent_config.server = "127.0.0.2";
  start();
  bool framed = false;
  EXPECT_EQ(ask("agent.ping\n", &framed, "127.0.0.1"), "");
  EXPECT_FALSE(framed);
  EXPECT_EQ(ask("agent.ping\n", &framed, "127.0.0.2"), "1");
  EXPECT_TRUE(framed);
}

TEST_F(Listener, StopCutsOffAPeerThatSendsNothing) {
  agent_config.timeout = 30;
  start();
  TCP_SOCKET silent;
  connect(silent);
  // Once the connection has left the backlog the listener is waiting on it.
  for (int i = 0; i < 1000; i++) {
    YVN_SOCKET s[] = {(*listening.listen_sockets)[0].get()};
    size_t ready = 0;
    if (net_wait(s, false, 0, &ready) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  // Closed by the agent without an answer, long before the 30 s time-out.
  char* reply = nullptr;
  EXPECT_EQ(yvn_tcp_recv(silent, &reply, YVN_TCP_READ_TO_CLOSE, 10), 0) << yvn_tcp_last_error();
  yvn_tcp_close(silent);
}

TEST_F(Listener, IdleConnectionsDoNotHoldUpRequests) {
  // One listener thread and more idle connections than it could once wait out one by one.
  start();
  std::vector<TCP_SOCKET> idle(20);
  for (TCP_SOCKET& c : idle) connect(c);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) {
    bool framed = false;
    EXPECT_EQ(ask("agent.ping\n", &framed), "1");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // Each idle connection is closed at its Timeout (3 s from its accept), unanswered.
  for (TCP_SOCKET& c : idle) {
    const long ms = closed_after_ms(c, 6000);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 4500);
    yvn_tcp_close(c);
  }
}

TEST_F(Listener, FrameTricklingInDoesNotHoldUpRequests) {
  start();
  TCP_SOCKET slow;
  connect(slow);
  const std::string request = framed_request("agent.ping");
  ASSERT_EQ(yvn_tcp_send_raw(slow, {reinterpret_cast<const unsigned char*>(request.data()), 14}, 5),
            SUCCEED);
  for (size_t at = 14; at < request.size(); at++) {
    bool framed = false;
    EXPECT_EQ(ask("agent.ping\n", &framed), "1");
    ASSERT_EQ(
        yvn_tcp_send_raw(slow, {reinterpret_cast<const unsigned char*>(request.data()) + at, 1}, 5),
        SUCCEED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Once whole, the slow request is answered like any other.
  char* reply = nullptr;
  ASSERT_EQ(yvn_tcp_recv(slow, &reply, YVN_TCP_READ_TO_CLOSE, 5), 6) << yvn_tcp_last_error();
  EXPECT_STREQ(reply, "1");
  yvn_tcp_close(slow);
}

TEST_F(Listener, OldestWaitingConnectionIsDroppedAtTheCap) {
  agent_config.timeout = 30;
  set_listener_max_waiting(2);
  start();
  TCP_SOCKET oldest, middle, newest;
  for (TCP_SOCKET* c : {&oldest, &middle, &newest}) {
    connect(*c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long ms = closed_after_ms(oldest, 5000);
  EXPECT_GE(ms, 0);
  for (TCP_SOCKET* c : {&middle, &newest}) {
    YVN_SOCKET s[] = {c->socket.get()};
    size_t ready = 0;
    EXPECT_EQ(0, net_wait(s, false, 200, &ready)) << "closed too";
  }
  // The two still waiting are served once their requests come.
  for (TCP_SOCKET* c : {&middle, &newest}) {
    ASSERT_EQ(yvn_tcp_send(*c, "agent.ping\n", 0, 5), SUCCEED);
    char* reply = nullptr;
    EXPECT_EQ(yvn_tcp_recv(*c, &reply, YVN_TCP_READ_TO_CLOSE, 5), 6) << yvn_tcp_last_error();
    yvn_tcp_close(*c);
  }
  yvn_tcp_close(oldest);
}

TEST_F(Listener, StopWithinASecondWhateverTheConnectionsDo) {
  agent_config.timeout = 30;
  start();
  std::vector<TCP_SOCKET> idle(10);
  for (TCP_SOCKET& c : idle) connect(c);
  TCP_SOCKET partial;
  connect(partial);
  ASSERT_EQ(yvn_tcp_send(partial, framed_request("agent.pi"), 0, 5), SUCCEED);
  {
    bool framed = false;
    ASSERT_EQ(ask("agent.ping\n", &framed), "1");
  }
  const auto begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  for (TCP_SOCKET& c : idle) {
    EXPECT_GE(closed_after_ms(c, 2000), 0);
    yvn_tcp_close(c);
  }
}

namespace {

int slow_item(const ITEM_REQUEST&, ITEM_RESULT& result) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  result_set_uint(&result, 7);
  return METRIC_OK;
}

}  // namespace

TEST_F(Listener, RequestThatCameInTimeIsAnsweredAfterALongEvaluation) {
  // One thread, Timeout 1 s: while it evaluates a request that takes 1.5 s, a connection accepted
  // before sends its whole request in time; it is answered, not dropped at its deadline.
  agent_config.timeout = 1;
  std::string error;
  METRIC slow{"test.slow", 0, slow_item, std::nullopt};
  if (register_metric(slow, error) != SUCCEED) {
    ASSERT_EQ(error, "key \"test.slow\" already exists");
  }
  start();
  TCP_SOCKET early;
  connect(early);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread slow_client([&] {
    bool framed = false;
    EXPECT_EQ(ask("test.slow\n", &framed), "7");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string request = "agent.ping\n";
  ASSERT_EQ(yvn_tcp_send_raw(
                early, {reinterpret_cast<const unsigned char*>(request.data()), request.size()}, 5),
            SUCCEED);
  char* reply = nullptr;
  EXPECT_EQ(yvn_tcp_recv(early, &reply, YVN_TCP_READ_TO_CLOSE, 5), 6) << yvn_tcp_last_error();
  slow_client.join();
  yvn_tcp_close(early);
}
