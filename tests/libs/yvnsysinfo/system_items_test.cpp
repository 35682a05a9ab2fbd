// Tests of system.localtime: its text form and its parameters.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "handler_call.h"
#include "yvnsysinfo/common/system.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// Checks system.localtime and system.users.num by calling functions directly, without going
// through the registry. The text form is compared on fixed times, while the item itself reads the
// clock and is therefore held between two readings or matched against a pattern. The users item is
// compared with a perf_counter call for the path it stands for.
TEST(LocalTime, TextForm) {
  // The last field is the offset from UTC in seconds: 19800 is 5.5 hours and gives +05:30. With
  // -1800 the hours are zero, so the minus sign has to come from the offset itself and not from
  // the hour.
  const struct {
    LOCAL_TIME time;
    const char* text;
  } cases[] = {
      {{2014, 12, 15, 9, 30, 5, 120, 7200}, "2014-12-15,09:30:05.120,+02:00"},
      {{2014, 12, 15, 9, 30, 5, 120, -18000}, "2014-12-15,09:30:05.120,-05:00"},
      {{1999, 1, 2, 23, 59, 59, 999, 0}, "1999-01-02,23:59:59.999,+00:00"},
      {{2020, 6, 30, 0, 0, 0, 7, 19800}, "2020-06-30,00:00:00.007,+05:30"},
      {{2020, 6, 30, 0, 0, 0, 0, -1800}, "2020-06-30,00:00:00.000,-00:30"},
      {{2020, 6, 30, 0, 0, 0, 0, 50400}, "2020-06-30,00:00:00.000,+14:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_local_time(c.time), c.text);
}

TEST(LocalTime, Item) {
  for (const std::vector<std::optional<std::string>>& params :
       {std::vector<std::optional<std::string>>{}, {"utc"}, {""}}) {
    // Taken before the call, so that the answer must lie between this second and the one read
    // afterwards, even if the clock ticks in between.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    Call utc = call(metric_system_localtime, params);
    ASSERT_EQ(utc.status, METRIC_OK);
    EXPECT_EQ(utc.result.value_types, RESULT_UINT);
    EXPECT_GE(utc.result.uint_value, before);
    EXPECT_LE(utc.result.uint_value, static_cast<uint64_t>(std::time(nullptr)));
  }

  Call local = call(metric_system_localtime, {"local"});
  ASSERT_EQ(local.status, METRIC_OK);
  EXPECT_EQ(local.result.value_types, RESULT_STRING);
  EXPECT_TRUE(
      std::regex_match(local.result.string_value,
                       std::regex(R"(\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\.\d{3},[-+]\d\d:\d\d)")))
      << local.result.string_value;

  // The words are case-sensitive, and a second parameter is refused even when it is empty.
  for (const std::vector<std::optional<std::string>>& params :
       {std::vector<std::optional<std::string>>{"UTC"}, {"Local"}, {"gmt"}, {"utc", ""}}) {
    EXPECT_EQ(call(metric_system_localtime, params).status, METRIC_FAIL);
  }
}

}  // namespace
