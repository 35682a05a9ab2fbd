// Win32 error texts: system message texts, module message tables and the missing-text forms.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "yvnlog/log.h"

namespace {

TEST(ErrorTextWin32, MissingSystemTextNamesTheLookupError) {
  // A customer-defined code: the system has no text for it.
  std::string text = system_error_text(0x20001234ul);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[0x20001234\] unable to find message text \[0x[0-9A-F]{8}\])")))
      << text;
}

TEST(ErrorTextWin32, ModuleTexts) {
  std::string missing = module_error_text(1, "no-such-module.dll");
  EXPECT_TRUE(std::regex_match(
      missing, std::regex(R"(\[0x00000001\] unable to find message text: \[0x0000007E\] .+)")))
      << missing;
  std::string no_text = module_error_text(0x20001234ul, "kernel32.dll");
  EXPECT_TRUE(no_text.starts_with("[0x20001234] unable to find message text: [0x")) << no_text;
}

TEST(ErrorTextWin32, LastSystemErrorIsGetLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(last_system_error(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
}

}  // namespace
