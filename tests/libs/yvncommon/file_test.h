// Test helper: a fixture with a scratch directory for the yvn_stat tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

// Gives each test a directory under the system's temporary one, created before the body and
// removed with its contents afterwards. Its name joins the current second with low bits of the
// fixture's address.
class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("yvncommon_file_test_" + std::to_string(static_cast<long long>(std::time(nullptr))) +
            "_" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFF));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code remove_all reports instead of throwing, so a failed removal does not fail
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // UTF-8 path of a name inside the scratch directory.
  std::string path(const std::string& utf8_name) {
    // Going through char8_t makes the path read the name as UTF-8; plain char would mean the ANSI
    // code page on Windows.
    auto u8 = (dir_ / std::filesystem::path(std::u8string(utf8_name.begin(), utf8_name.end())))
                  .u8string();
    return std::string(u8.begin(), u8.end());
  }
  void write(const std::string& utf8_name, const std::string& content) {
    auto u8 = std::u8string(utf8_name.begin(), utf8_name.end());
    std::ofstream(dir_ / std::filesystem::path(u8), std::ios::binary) << content;
  }
  std::filesystem::path dir_;
};
