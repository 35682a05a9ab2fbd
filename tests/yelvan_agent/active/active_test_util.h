// Helpers of the active-check tests: a fixture with a debug log file, a settable clock and the
// thread's list and buffer reset; and a server on 127.0.0.1 that answers framed messages as told
// and keeps what it received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yelvan_agent/active/active_loop.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/daemon.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnjson/json.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

// The time the active checks see; tests move it.
inline std::atomic<int> fake_seconds{1700000000};
inline std::atomic<int> fake_nanoseconds{0};
inline void fake_clock(YVN_TIMESPEC* now) {
  now->sec = fake_seconds.load();
  now->ns = fake_nanoseconds.load();
}
// The steady clock moves with the fake wall clock except for the steps the wall clock took (a
// clock set back by an hour adds -3600 here and leaves the steady clock where it was).
inline std::atomic<int> fake_wall_steps{0};
inline int fake_steady_clock() { return fake_seconds.load() - fake_wall_steps.load(); }

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// What the scripted server does with one connection.
// REPLY_TRICKLE sends the framed answer in ten pieces a quarter of a second apart.
enum FAKE_REPLY { REPLY_ANSWER, REPLY_CLOSE, REPLY_STALL, REPLY_TRICKLE };

// Accepts connections one after the other on 127.0.0.1, reads one message from each and answers
// it with `answer` (framed), closes at once, or stalls until the test ends. Stops in its
// destructor; every wait in it is bounded.
class FAKE_SERVER {
 public:
  explicit FAKE_SERVER(unsigned short port = 0) {
    if (SUCCEED != yvn_tcp_listen(listener_, "127.0.0.1", port)) return;
    port_ = yvn_tcp_listen_port(listener_, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FAKE_SERVER() {
    running_ = 0;
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return static_cast<unsigned short>(port_); }
  void set_answer(std::string answer, FAKE_REPLY reply = REPLY_ANSWER) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    reply_ = reply;
  }
  // What "agent data" messages get, apart from the others.
  void set_data_answer(std::string answer, FAKE_REPLY reply = REPLY_ANSWER) {
    std::lock_guard lock(mutex_);
    data_answer_ = std::move(answer);
    data_reply_ = reply;
    data_set_ = true;
  }
  // The received messages of one kind ("active checks", "agent data").
  std::vector<std::string> received(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& m : received()) {
      if (m.find("\"request\":\"" + kind + "\"") != std::string::npos) out.push_back(m);
    }
    return out;
  }
  // The messages received so far, in order.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (1 == running_) {
      if (SUCCEED != yvn_tcp_accept(listener_, &running_)) continue;
      char* text = nullptr;
      if (FAIL != yvn_tcp_recv(listener_, &text, 0, 5)) {
        std::string answer;
        FAKE_REPLY reply;
        {
          std::lock_guard lock(mutex_);
          received_.emplace_back(text);
          const bool data =
              std::string_view(text).find("\"request\":\"agent data\"") != std::string_view::npos;
          answer = data && data_set_ ? data_answer_ : answer_;
          reply = data && data_set_ ? data_reply_ : reply_;
        }
        if (REPLY_ANSWER == reply) {
          yvn_tcp_send(listener_, answer, YVN_TCP_FRAMED, 5);
        } else if (REPLY_STALL == reply) {
          stall_until_peer_closes();
        } else if (REPLY_TRICKLE == reply) {
          trickle(answer);
        }
      }
      yvn_tcp_close_accepted(listener_);
    }
  }

  void trickle(const std::string& answer) {
    std::string message(YVN_TCP_HEADER);
    uint64_t n = answer.size();
    for (int i = 0; i < 8; i++, n >>= 8) message.push_back(static_cast<char>(n & 0xff));
    message += answer;
    const size_t step = (message.size() + 9) / 10;
    for (size_t at = 0; at < message.size() && 1 == running_; at += step) {
      const size_t size = std::min(step, message.size() - at);
      const auto* bytes = reinterpret_cast<const unsigned char*>(message.data()) + at;
      if (SUCCEED != yvn_tcp_send_raw(listener_, {bytes, size}, 5)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  // Holds the connection without a word until the agent gives up on it (or a minute passes).
  void stall_until_peer_closes() {
    const YVN_SOCKET one[1] = {listener_.socket.get()};
    for (int i = 0; i < 600 && 1 == running_; i++) {
      size_t ready = 0;
      if (net_wait(one, false, 100, &ready) > 0) {
        char byte;
        if (net_recv(one[0], &byte, 1) <= 0) return;
      }
    }
  }

  TCP_SOCKET listener_;
  int port_ = 0;
  std::atomic<int> running_{1};
  std::mutex mutex_;
  std::string answer_ = "{\"response\":\"success\",\"info\":\"ok\"}";
  FAKE_REPLY reply_ = REPLY_ANSWER;
  bool data_set_ = false;
  std::string data_answer_;
  FAKE_REPLY data_reply_ = REPLY_ANSWER;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nobody listens: connecting fails at once.
inline unsigned short closed_port() {
  TCP_SOCKET listener;
  if (SUCCEED != yvn_tcp_listen(listener, "127.0.0.1", 0)) return 1;
  const int port = yvn_tcp_listen_port(listener, 0);
  return static_cast<unsigned short>(port);  // closed as `listener` goes
}

// A metric whose answer the test sets.
inline std::string test_metric_answer;
inline int metric_test_answer(const ITEM_REQUEST&, ITEM_RESULT& result) {
  result_set_string(&result, test_metric_answer);
  return METRIC_OK;
}
inline int metric_test_fail(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }

// A scratch folder with the log at debug level, the fake clock, and a fresh list and buffer with
// the configuration set by `configure` before they are made.
class ACTIVE_TEST : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("yvnactive");
    log_file_ = dir_ / "agent.log";
    const std::u8string path = log_file_.u8string();
    open_log(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, std::string(path.begin(), path.end()).c_str(), 0);

    agent_config = AGENT_CONFIG{};
    agent_config.hostname = "test-host";
    fake_seconds = 1700000000;
    fake_nanoseconds = 0;
    fake_wall_steps = 0;
    set_active_clock(fake_clock);
    set_active_steady_clock(fake_steady_clock);

    free_metric_list();
    load_metric_tables();
    std::string error;
    for (const METRIC& m : {METRIC{"test.answer", 0, metric_test_answer, std::nullopt},
                            METRIC{"test.fail", 0, metric_test_fail, std::nullopt}}) {
      ASSERT_EQ(SUCCEED, register_metric(m, error)) << error;
    }
    free_active_metrics();
    active_readers() = ACTIVE_READERS{};
  }
  void TearDown() override {
    free_active_metrics();
    active_readers() = ACTIVE_READERS{};
    set_active_clock(nullptr);
    set_active_steady_clock(nullptr);
    free_metric_list();
    agent_config = AGENT_CONFIG{};
    agent_running = 1;
    close_log();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Reopens the log at another level (large tests keep it to warnings).
  void set_log_level(int level) {
    close_log();
    const std::u8string path = log_file_.u8string();
    open_log(LOG_TYPE_FILE, level, std::string(path.begin(), path.end()).c_str(), 0);
  }
  // Makes the thread's list and buffer with the configuration as it is now.
  void start() { init_active_metrics(); }
  // The log without carriage returns (the Windows build writes CR LF).
  std::string log_text() const {
    std::string text = read_whole_file(log_file_);
    std::erase(text, '\r');
    return text;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_file_;
};

// Stores a simple value for host "test-host".
inline int store(const char* key, const char* value, unsigned short port = 1) {
  return process_value("127.0.0.1", port, "test-host", key, value, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, 0);
}
// Stores a log value with its progress.
inline int store_persistent(const char* key, const char* value, uint64_t lastlogsize,
                            unsigned short port = 1) {
  return process_value("127.0.0.1", port, "test-host", key, value, &lastlogsize, nullptr, nullptr,
                       nullptr, nullptr, nullptr, 1);
}

// "key=value" of each held value, in buffer order.
inline std::vector<std::string> held_values() {
  std::vector<std::string> out;
  const VALUE_BUFFER& b = value_buffer();
  for (int i = 0; i < b.count; i++) {
    out.push_back(b.values[static_cast<size_t>(i)].key + "=" +
                  b.values[static_cast<size_t>(i)].value);
  }
  return out;
}

// "key=value" of each element of an "agent data" message, in order; {"invalid"} when the message
// cannot be read.
inline std::vector<std::string> message_values(const std::string& message) {
  JSON_READER reader, data, item;
  if (SUCCEED != json_reader_open(message.c_str(), reader) ||
      SUCCEED != json_reader_brackets_by_name(reader, "data", data)) {
    return {"invalid"};
  }
  std::vector<std::string> out;
  std::string key, value;
  for (const char* p = json_reader_next(data, nullptr); p != nullptr;
       p = json_reader_next(data, p)) {
    if (SUCCEED != json_reader_open_brackets(p, item) ||
        SUCCEED != json_reader_value_by_name(item, "key", key, JSON_BUFFER_SIZE) ||
        SUCCEED != json_reader_value_by_name(item, "value", value, JSON_BUFFER_SIZE)) {
      return {"invalid"};
    }
    out.push_back(key + "=" + value);
  }
  return out;
}
