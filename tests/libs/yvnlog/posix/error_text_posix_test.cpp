// POSIX error texts: the system code is an errno value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "yvnlog/log.h"

namespace {

TEST(ErrorTextPosix, SystemAndModuleTextsUseStrerror) {
  for (int e : {ENOENT, ETIMEDOUT}) {
    char prefix[16];
    // Eight padded hex digits make 13 characters, which fit the 16 bytes with the terminator:
    // ENOENT, 2, gives "[0x00000002] ".
    std::snprintf(prefix, sizeof prefix, "[0x%08X] ", e);
    std::string expected = std::string(prefix) + std::strerror(e);
    EXPECT_EQ(system_error_text(e), expected);
    EXPECT_EQ(module_error_text(e, "ignored"), expected);
  }
}

TEST(ErrorTextPosix, LastSystemErrorIsErrno) {
  // No call may come between this and the read, as it could overwrite errno.
  errno = ERANGE;
  EXPECT_EQ(last_system_error(), static_cast<unsigned long>(ERANGE));
}

}  // namespace
