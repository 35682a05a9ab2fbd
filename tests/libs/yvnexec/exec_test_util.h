// Helpers of the command-execution tests: a scratch folder and a log file per test, whole-file
// reads and writes, and output compared without carriage returns.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"
#include "yvnlog/log.h"

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// cmd ends its lines with CR LF.
inline std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

inline std::string utf8_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A scratch folder removed at the end of the test, and the log written to a file in it at the
// debug level.
class EXECUTE_TEST : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("yvnexec");
    log_file_ = dir_ / "agent.log";
    open_log(LOG_TYPE_FILE, LOG_LEVEL_DEBUG, utf8_path(log_file_).c_str(), 0);
  }
  void TearDown() override {
    close_log();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string log_text() const { return read_file(log_file_); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_file_;
};
