// The characters refused in user-parameter arguments on POSIX, where /bin/sh runs the commands.
#include <gtest/gtest.h>

#include <string>

#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

TEST(CheckParamCharsPosix, RefusesWhatShGivesAMeaningTo) {
  item_settings.unsafe_user_parameters = 0;
  std::string error;
  EXPECT_EQ(check_param_chars("a$b", error), FAIL);
  EXPECT_EQ(error,
            "special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, "
            "#, @, 0x0a\" are not allowed in the parameters");
  // sh gives % and ^ no meaning.
  EXPECT_EQ(check_param_chars("100%^2", error), SUCCEED);
}

}  // namespace
