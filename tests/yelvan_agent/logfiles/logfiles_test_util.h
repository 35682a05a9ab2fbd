// Helpers of the log-file tests: a fixture with a scratch directory and a debug log, files
// written byte for byte, and a value buffer stand-in that records what it is given and refuses
// values once told to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "yelvan_agent/logfiles/log_reader.h"
#include "yelvan_agent/logfiles/logrt.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

struct HANDED_VALUE {
  std::string value;
  uint64_t lastlogsize;
  int mtime;  // 0 when none was given
};

// What the stand-in got, and how many more values it accepts (-1: all).
inline std::vector<HANDED_VALUE> handed;
inline int accept_left = -1;
inline int refused_count = 0;
// Runs when a value is taken, before it is recorded: what a writer does while the agent reads.
inline std::function<void()> on_value;

inline int recording_process_value(const char*, unsigned short, const char*, const char*,
                                   const char* value, const uint64_t* lastlogsize, const int* mtime,
                                   const unsigned long*, const char*, const unsigned short*,
                                   const unsigned long*, unsigned char persistent) {
  EXPECT_EQ(1, persistent);
  if (accept_left == 0) {
    refused_count++;
    return FAIL;
  }
  if (accept_left > 0) accept_left--;
  if (on_value) on_value();
  handed.push_back({value, lastlogsize ? *lastlogsize : 0, mtime ? *mtime : 0});
  return SUCCEED;
}

inline std::vector<std::string> handed_texts() {
  std::vector<std::string> texts;
  for (const HANDED_VALUE& v : handed) texts.push_back(v.value);
  return texts;
}

class LogFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("yvn_logfiles");
    log_file_ = dir_.string() + "_agent.log";
    std::filesystem::remove(log_file_);
    open_log(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, log_file_.c_str(), 0);
    handed.clear();
    accept_left = -1;
    refused_count = 0;
    on_value = nullptr;
  }
  void TearDown() override {
    close_log();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::remove(log_file_, ignored);
  }

  // The path of a file of the scratch directory, as the agent is given it.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The scratch directory with its trailing separator.
  std::string dir() const { return (dir_ / "").string(); }

  void write(const std::string& name, const std::string& bytes, bool append = false) {
    std::ofstream out(path(name), std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << bytes;
  }
  // Sets a file's modification time, seconds from now.
  void set_age(const std::string& name, int seconds_ago) {
    const auto t =
        std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago);
    std::filesystem::last_write_time(path(name), t);
  }

  std::string log_text() const {
    std::ifstream in(log_file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::filesystem::path dir_;
  std::string log_file_;
};

// The progress and budgets of one item, read through process_log or process_logrt.
struct LOG_ITEM {
  uint64_t lastlogsize = 0;
  int mtime = 0;
  unsigned char skip_old = 0;
  int in_large_record = 0;
  int incomplete = 0;
  int file_id_kind = 0;
  int error_count = 0;
  std::vector<LOGFILE_INFO> logfiles;
  std::vector<GLOBAL_REGEXP> regexps;
  std::string encoding, pattern, output_template;
  int p_count = 4000, s_count = 1000;

  int read(const std::string& filename, bool with_mtime = false) {
    return process_log(filename.c_str(), &lastlogsize, with_mtime ? &mtime : nullptr, &skip_old,
                       &in_large_record, &incomplete, encoding.c_str(), regexps, pattern.c_str(),
                       output_template.c_str(), &p_count, &s_count, recording_process_value,
                       "127.0.0.1", 10051, "host", "key");
  }
  int rotate_read(int is_logrt, const std::string& filename) {
    return process_logrt(is_logrt, filename.c_str(), &lastlogsize, &mtime, &skip_old,
                         &in_large_record, &file_id_kind, &error_count, &logfiles, encoding.c_str(),
                         regexps, pattern.c_str(), output_template.c_str(), &p_count, &s_count,
                         recording_process_value, "127.0.0.1", 10051, "host", "key");
  }
  void reset_budgets(int values = 1000) {
    s_count = values;
    p_count = 4 * values;
  }
};

inline size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}
