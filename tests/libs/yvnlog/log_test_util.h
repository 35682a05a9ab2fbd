// Helpers of the logger tests: a scratch folder per test, whole-file reads, and an event log sink
// that keeps what it is given.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "yvnlog/eventlog_sink.h"
#include "yvnlog/log.h"

constexpr int kSucceed = 0;
constexpr int kFail = -1;

// UTF-8 form of a path, as the logger takes file names.
inline std::string utf8_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines without their line ends (Windows text mode writes CR LF).
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A scratch folder removed at the end of the test; the logger is closed first.
class LOG_TEST : public testing::Test {
 protected:
  void SetUp() override { dir_ = make_scratch_dir("yvnlog"); }
  void TearDown() override {
    close_log();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct EVENT_RECORD {
  int type;
  std::string tag;
  std::string message;
};

class FAKE_EVENTLOG_SINK : public EVENTLOG_SINK {
 public:
  FAKE_EVENTLOG_SINK() { before_ = set_eventlog_sink_for_tests(this); }
  ~FAKE_EVENTLOG_SINK() override {
    close_log();
    set_eventlog_sink_for_tests(before_);
  }

  int register_source(const std::string& source_name) override {
    registered.push_back(source_name);
    return 0;
  }
  void report(int event_type, const std::string& thread_tag, const std::string& message) override {
    records.push_back({event_type, thread_tag, message});
  }
  void deregister() override { ++deregistered; }

  std::vector<std::string> registered;
  std::vector<EVENT_RECORD> records;
  int deregistered = 0;

 private:
  EVENTLOG_SINK* before_;
};

// Exit status -1 as the platform reports it (255 from a POSIX wait status, -1 on Windows).
inline bool exited_with_minus_one(int status) {
  return testing::ExitedWithCode(255)(status) || testing::ExitedWithCode(-1)(status);
}
