// web.page.get and web.page.perf against scripted servers on 127.0.0.1: where a response ends
// (the close, its length, its last chunk), what the time-out does to one that has not ended, and
// requests of every path length.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler_call.h"
#include "yvncomms/comms.h"
#include "yvnsysinfo/item_settings.h"

namespace {

using std::chrono::milliseconds;
using CLOCK = std::chrono::steady_clock;

constexpr int kTimeout = 2;

bool send_text(YVN_SOCKET s, std::string_view data) {
  while (!data.empty()) {
    long n = net_send(s, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One connection on 127.0.0.1 at a port the system picks: the request is read up to its empty
// line, then `script` runs on the connection in the server's thread. The connection is closed
// when the script returns, unless it asks to hold it open, which lasts until the server goes.
class SCRIPTED_SERVER {
 public:
  struct CONN {
    YVN_SOCKET socket;
    bool hold = false;
  };
  using SCRIPT = std::function<void(CONN&)>;

  explicit SCRIPTED_SERVER(SCRIPT script) {
    net_startup();
    std::vector<NET_ADDR> addrs;
    if (0 != net_resolve("127.0.0.1", "0",
                         NET_RESOLVE_HINTS | NET_RESOLVE_STREAM | NET_RESOLVE_NUMERIC, &addrs) ||
        addrs.empty()) {
      return;
    }
    listener_.reset(net_socket(addrs.front()));
    if (!listener_.valid() || 0 != net_bind(listener_.get(), addrs.front()) ||
        0 != net_listen(listener_.get())) {
      return;
    }
    port_ = net_local_port(listener_.get());
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~SCRIPTED_SERVER() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return static_cast<uint16_t>(port_); }
  std::string request() {
    std::lock_guard<std::mutex> guard(lock_);
    return request_;
  }

 private:
  // Waits for the socket in short slices so that the end of the server is noticed.
  bool wait_readable(YVN_SOCKET s) {
    const YVN_SOCKET one[1] = {s};
    size_t ready = 0;
    while (!stop_) {
      if (net_wait(one, false, 50, &ready) > 0) return true;
    }
    return false;
  }

  void serve(const SCRIPT& script) {
    if (!wait_readable(listener_.get())) return;
    SOCKET_HANDLE conn(net_accept(listener_.get()));
    if (!conn.valid()) return;
    std::string got;
    char buf[4096];
    while (std::string::npos == got.find("\r\n\r\n") && wait_readable(conn.get())) {
      long n = net_recv(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      request_ = got;
    }
    CONN c{conn.get()};
    script(c);
    while (c.hold && !stop_) std::this_thread::sleep_for(milliseconds(20));
  }

  SOCKET_HANDLE listener_;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string request_;
  std::thread thread_;
};

SCRIPTED_SERVER::SCRIPT sends(std::string response, bool hold) {
  return [response = std::move(response), hold](SCRIPTED_SERVER::CONN& c) {
    send_text(c.socket, response);
    c.hold = hold;
  };
}

class WebPage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = item_settings.timeout;
    item_settings.timeout = kTimeout;
  }
  void TearDown() override { item_settings.timeout = saved_; }

  // The handler's value and how long it took.
  struct TIMED {
    Call call;
    double seconds;
  };
  static TIMED timed(METRIC_HANDLER handler, SCRIPTED_SERVER& server, std::string path = "") {
    const auto start = CLOCK::now();
    Call c = call(handler, {"127.0.0.1", path, std::to_string(server.port())});
    return {std::move(c), std::chrono::duration<double>(CLOCK::now() - start).count()};
  }

 private:
  int saved_ = 0;
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// web.page.get's text of a response: its line ends at the end are taken off.
std::string page_text(std::string response) {
  while (!response.empty() && ('\r' == response.back() || '\n' == response.back())) {
    response.pop_back();
  }
  return response;
}

TEST_F(WebPage, ReadsOnToTheCloseBeyondWhatItKeeps) {
  // The first 70000 bytes at once, the rest a second later: the page is timed to the close.
  const std::string first = "HTTP/1.0 200 OK\r\n\r\n" + std::string(70000 - 19, 'a');
  auto script = [&first](SCRIPTED_SERVER::CONN& c) {
    send_text(c.socket, first);
    std::this_thread::sleep_for(milliseconds(1000));
    send_text(c.socket, std::string(30000, 'b'));
  };
  SCRIPTED_SERVER perf_server(script);
  TIMED perf = timed(metric_web_page_perf, perf_server);
  ASSERT_EQ(METRIC_OK, perf.call.status);
  EXPECT_GE(perf.call.result.float_value, 1.0);
  EXPECT_LT(perf.call.result.float_value, kTimeout);

  SCRIPTED_SERVER get_server(script);
  TIMED get = timed(metric_web_page_get, get_server);
  ASSERT_EQ(METRIC_OK, get.call.status);
  EXPECT_EQ(first.substr(0, 65535), get.call.result.text_value);
  EXPECT_GE(get.seconds, 1.0);
}

TEST_F(WebPage, AResponseThatHasEndedNeedsNoClose) {
  const std::string by_length = kOk + "Content-Length: 5\r\n\r\nhello";
  const std::string chunked = kOk +
                              "Transfer-Encoding: chunked\r\n\r\n"
                              "5;x=y\r\nhello\r\n1\r\n!\r\n0\r\nTrailer: t\r\n\r\n";
  const std::string after_interim = "HTTP/1.1 100 Continue\r\n\r\n" + by_length;
  for (const std::string& response : {by_length, chunked, after_interim}) {
    SCRIPTED_SERVER get_server(sends(response, true));
    TIMED get = timed(metric_web_page_get, get_server);
    EXPECT_EQ(page_text(response), get.call.result.text_value);
    EXPECT_LT(get.seconds, kTimeout / 2.0) << response;

    SCRIPTED_SERVER perf_server(sends(response, true));
    TIMED perf = timed(metric_web_page_perf, perf_server);
    EXPECT_GT(perf.call.result.float_value, 0.0) << response;
    EXPECT_LT(perf.call.result.float_value, kTimeout / 2.0) << response;
  }
  // What comes after the end is not part of the page.
  SCRIPTED_SERVER more(sends(by_length + "HTTP/1.1 200 OK\r\n", true));
  EXPECT_EQ(by_length, timed(metric_web_page_get, more).call.result.text_value);
}

TEST_F(WebPage, AResponseCutByTheTimeOutIsNoPage) {
  const std::string responses[] = {
      kOk + "Content-Length: 1000\r\n\r\nhalf an answer",
      kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      // Without a length only the close ends it.
      kOk + "\r\nno length",
  };
  // Every case waits for the time-out: they all wait at once.
  struct CASE {
    const std::string* response;
    METRIC_HANDLER handler;
    std::unique_ptr<SCRIPTED_SERVER> server;
    TIMED got;
  };
  std::vector<CASE> cases;
  for (const std::string& response : responses) {
    for (METRIC_HANDLER handler : {metric_web_page_get, metric_web_page_perf}) {
      cases.push_back(
          {&response, handler, std::make_unique<SCRIPTED_SERVER>(sends(response, true)), TIMED{}});
    }
  }
  std::vector<std::thread> threads;
  for (CASE& c : cases) {
    threads.emplace_back([&c] { c.got = timed(c.handler, *c.server); });
  }
  for (std::thread& t : threads) t.join();
  for (const CASE& c : cases) {
    ASSERT_EQ(METRIC_OK, c.got.call.status);
    EXPECT_EQ("", c.got.call.result.text_value) << *c.response;
    EXPECT_EQ(0.0, c.got.call.result.float_value) << *c.response;
    EXPECT_GE(c.got.seconds, kTimeout - 0.1) << *c.response;
    EXPECT_LT(c.got.seconds, kTimeout + 1.5) << *c.response;
  }
  // A page the server cuts short by closing is what it sent.
  SCRIPTED_SERVER closes(sends(responses[0], false));
  EXPECT_EQ(responses[0], timed(metric_web_page_get, closes).call.result.text_value);
}

TEST_F(WebPage, PathsOfAnyLengthUpToTheLongestKept) {
  for (size_t length : {0u, 1u, 2046u, 2047u}) {
    SCRIPTED_SERVER server(sends(kOk + "Content-Length: 2\r\n\r\nok", false));
    TIMED get = timed(metric_web_page_get, server, std::string(length, 'p'));
    ASSERT_EQ(METRIC_OK, get.call.status) << length;
    EXPECT_EQ(kOk + "Content-Length: 2\r\n\r\nok", get.call.result.text_value);
    EXPECT_EQ("GET /" + std::string(length, 'p') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                  "Connection: close\r\n\r\n",
              server.request());
  }
  // Beyond 2047 characters the path is cut.
  SCRIPTED_SERVER server(sends(kOk + "Content-Length: 0\r\n\r\n", false));
  timed(metric_web_page_get, server, std::string(2047, 'p') + "qq");
  EXPECT_TRUE(server.request().starts_with("GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n"));
}

}  // namespace
