// Tests of the local time on POSIX in zones whose daylight shift is not one hour ahead: Dublin
// (winter is its "daylight" time, an hour behind its standard time) and Lord Howe Island (half an
// hour).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "../handler_call.h"
#include "yvnsysinfo/common/system.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Sets TZ for the test's lifetime and puts back what was there.
class SCOPED_TZ {
 public:
  explicit SCOPED_TZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~SCOPED_TZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimeZones, OffsetIsTheRealDifferenceToUtc) {
  const int64_t winter = 1418644800;  // 2014-12-15 12:00:00 UTC
  const int64_t summer = 1405425600;  // 2014-07-15 12:00:00 UTC
  const struct {
    const char* zone;
    int64_t seconds;
    long offset;
    int hour;
    int minute;
  } cases[] = {
      {"Europe/Dublin", winter, 0, 12, 0},           {"Europe/Dublin", summer, 3600, 13, 0},
      {"Australia/Lord_Howe", winter, 39600, 23, 0}, {"Australia/Lord_Howe", summer, 37800, 22, 30},
      {"America/New_York", winter, -18000, 7, 0},    {"UTC", summer, 0, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TZ tz(c.zone);
    struct tm parts;
    long offset = 1;
    ASSERT_TRUE(local_broken_down_time(c.seconds, &parts, &offset)) << c.zone;
    EXPECT_EQ(offset, c.offset) << c.zone << " " << c.seconds;
    EXPECT_EQ(parts.tm_hour, c.hour) << c.zone << " " << c.seconds;
    EXPECT_EQ(parts.tm_min, c.minute) << c.zone << " " << c.seconds;
  }
}

TEST(LocalTimeZones, ItemShowsTheOffsetInEffectNow) {
  for (const char* zone : {"Europe/Dublin", "Australia/Lord_Howe"}) {
    SCOPED_TZ tz(zone);
    // The expected offset from the broken-down local time itself, read as if it were UTC.
    std::time_t now = std::time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    long east = static_cast<long>(timegm(&local) - now);
    char expected[32];
    std::snprintf(expected, sizeof expected, ",%c%02ld:%02ld", east < 0 ? '-' : '+',
                  std::labs(east) / 3600, std::labs(east) % 3600 / 60);
    Call item = call(metric_system_localtime, {"local"});
    ASSERT_EQ(item.status, METRIC_OK) << zone;
    EXPECT_TRUE(item.result.string_value.ends_with(expected))
        << zone << ": " << item.result.string_value << " expected " << expected;
  }
}

}  // namespace
