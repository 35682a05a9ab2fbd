// Tests of yvn_stat on real files in a scratch directory.
#include "yvncommon/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The clock's seconds and the low 20 bits of the fixture's address go into the name, to keep
    // runs and fixtures that share the temporary directory apart.
    dir_ = fs::temp_directory_path() /
           ("yvncommon_file_test_" + std::to_string(static_cast<long long>(std::time(nullptr))) +
            "_" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFF));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure instead of throwing, so a failed clean-up
    // does not fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // UTF-8 path of a name inside the scratch directory.
  std::string path(const std::string& utf8_name) {
    // A path built from char8_t text is read as UTF-8 on any platform, whereas plain char would be
    // taken in the native narrow encoding on Windows. The way back copies the UTF-8 bytes
    // unchanged into the char string that yvn_stat takes.
    auto u8 = (dir_ / fs::path(std::u8string(utf8_name.begin(), utf8_name.end()))).u8string();
    return std::string(u8.begin(), u8.end());
  }
  void write(const std::string& utf8_name, const std::string& content) {
    auto u8 = std::u8string(utf8_name.begin(), utf8_name.end());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its size is asked for. Binary mode keeps the byte count equal to content.size().
    std::ofstream(dir_ / fs::path(u8), std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(FileTest, NormalZeroSizeAndNonAsciiFiles) {
  struct CASE {
    const char* name;
    std::string content;
  };
  const CASE cases[] = {
      {"normal.log", "hello"},
      {"empty.log", ""},
      {"\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb.log", "12345678"},
  };
  time_t before = std::time(nullptr);
  for (const CASE& c : cases) {
    write(c.name, c.content);
    // A fresh zeroed record per file, so that values from the previous file cannot satisfy the
    // checks.
    YVN_STAT st{};
    ASSERT_EQ(yvn_stat(path(c.name).c_str(), &st), 0) << c.name << " errno " << errno;
    EXPECT_EQ(st.size, c.content.size()) << c.name;
    // The mask 0xF000 keeps the file type bits and drops the permissions: 0x8000 is a regular
    // file, 0x4000 a directory.
    EXPECT_EQ(st.mode & 0xF000, 0x8000u) << c.name;
    // The clock was read before the files were written, so the difference covers the writing time
    // as well as coarse file times; five seconds either way are accepted.
    EXPECT_LE(std::abs(st.mtime - static_cast<int64_t>(before)), 5) << c.name;
  }
}

TEST_F(FileTest, DirectoryAndMissingFile) {
  YVN_STAT st{};
  auto u8 = dir_.u8string();
  ASSERT_EQ(yvn_stat(std::string(u8.begin(), u8.end()).c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0xF000, 0x4000u);

  // errno is cleared before each failing call, so the code checked afterwards must come from that
  // call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(yvn_stat(path("missing.log").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(yvn_stat(nullptr, &st), -1);
  EXPECT_EQ(errno, EINVAL);
}

#ifndef _WIN32
// A FIFO reports size 0; opening it to ask again would wait for a writer.
TEST_F(FileTest, FifoIsNotOpened) {
  std::string fifo = path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  YVN_STAT st{};
  ASSERT_EQ(yvn_stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.mode));
}
#endif
