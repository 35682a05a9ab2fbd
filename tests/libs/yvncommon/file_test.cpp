// Tests of yvn_stat on real files in a scratch directory.
#include "yvncommon/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "file_test.h"

// Compares what yvn_stat reports with files just written by the fixture, then with the scratch
// directory itself and with inputs that must fail.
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
    YVN_STAT st{};
    ASSERT_EQ(yvn_stat(path(c.name).c_str(), &st), 0) << c.name << " errno " << errno;
    EXPECT_EQ(st.size, c.content.size()) << c.name;
    // The mask keeps the file-type bits: 0x8000 is a regular file, and 0x4000 in the next test a
    // directory.
    EXPECT_EQ(st.mode & 0xF000, 0x8000u) << c.name;
    EXPECT_LE(std::abs(st.mtime - static_cast<int64_t>(before)), 5) << c.name;
  }
}

TEST_F(FileTest, DirectoryAndMissingFile) {
  YVN_STAT st{};
  auto u8 = dir_.u8string();
  ASSERT_EQ(yvn_stat(std::string(u8.begin(), u8.end()).c_str(), &st), 0);
  EXPECT_EQ(st.mode & 0xF000, 0x4000u);

  // Cleared first, so that the ENOENT seen afterwards cannot be left over from an earlier call.
  errno = 0;
  EXPECT_EQ(yvn_stat(path("missing.log").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(yvn_stat(nullptr, &st), -1);
  EXPECT_EQ(errno, EINVAL);
}
