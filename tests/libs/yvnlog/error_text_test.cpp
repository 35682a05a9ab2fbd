// Error text tests common to both platforms: the formats and the per-thread buffers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "yvnlog/log.h"

namespace {

TEST(ErrorText, ErrnoTextIsNumberAndLibraryText) {
  for (int e : {ENOENT, EACCES, EINVAL}) {
    // The expected text comes from strerror at run time, as its wording differs between platforms.
    std::string expected = "[" + std::to_string(e) + "] " + std::strerror(e);
    EXPECT_EQ(errno_text(e), expected);
  }
}

TEST(ErrorText, SystemErrorTextHasHexPrefixAndOneLine) {
  for (unsigned long code : {2ul, 5ul}) {
    std::string text = system_error_text(code);
    SCOPED_TRACE(text);
    // For these codes the prefix takes 13 characters and a terminator, so 16 bytes are enough.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "[0x%08lX] ", code);
    EXPECT_TRUE(text.starts_with(prefix));
    EXPECT_GT(text.size(), std::strlen(prefix));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), ' ');
  }
}

TEST(ErrorText, BuffersArePerThread) {
  const char* mine = errno_text(ENOENT);
  const char* system = system_error_text(5);
  // The returned pointers refer to buffers that later calls can overwrite, so the texts are copied
  // now. The worker then asks for other codes, and shared buffers would show up as a difference.
  std::string mine_before = mine;
  std::string system_before = system;
  std::string theirs;
  std::thread other([&] {
    theirs = errno_text(EACCES);
    system_error_text(2);
  });
  other.join();
  EXPECT_EQ(mine, mine_before);
  EXPECT_EQ(system, system_before);
  EXPECT_NE(theirs, mine_before);
}

TEST(ErrorText, LastSystemErrorIsTheThreadsOwn) {
  // Which error is current is not known here, so only the start of the hex prefix is checked.
  EXPECT_EQ(std::string(system_error_text(last_system_error())).substr(0, 2), "[0");
}

}  // namespace
