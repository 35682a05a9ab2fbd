// The characters refused in user-parameter arguments on Windows, where cmd runs the commands: it
// also expands %VARIABLE% (the agent's environment) and takes ^ as its escape.
#include <gtest/gtest.h>

#include <string>

#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

TEST(CheckParamCharsWin32, RefusesVariableExpansionAndTheEscape) {
  item_settings.unsafe_user_parameters = 0;
  const char* expected =
      "special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, @, "
      "%, ^, 0x0a\" are not allowed in the parameters";
  for (const char* param : {"%PATH%", "%USERNAME%", "a^&b", "a$b"}) {
    std::string error;
    EXPECT_EQ(check_param_chars(param, error), FAIL) << param;
    EXPECT_EQ(error, expected) << param;
  }
  item_settings.unsafe_user_parameters = 1;
  std::string error;
  EXPECT_EQ(check_param_chars("%PATH%", error), SUCCEED);
  item_settings.unsafe_user_parameters = 0;
}

}  // namespace
