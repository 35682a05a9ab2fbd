// The local time for system.localtime on POSIX: localtime_r and the C library's time zone.
#include <ctime>

#include "yvnsysinfo/common/system.h"

bool local_broken_down_time(int64_t seconds, struct tm* parts, long* seconds_west) {
  std::time_t time = static_cast<std::time_t>(seconds);
  // `timezone` is only filled in by tzset.
  tzset();
  if (localtime_r(&time, parts) == nullptr) return false;
  *seconds_west = timezone;
  return true;
}
