// The local time for system.localtime on POSIX: localtime_r with the zone's own offset from UTC.
#include <ctime>

#include "yvnsysinfo/common/system.h"

bool local_broken_down_time(int64_t seconds, struct tm* parts, long* seconds_east) {
  std::time_t time = static_cast<std::time_t>(seconds);
  // The zone (TZ) is read afresh, so a changed zone shows at once.
  tzset();
  if (localtime_r(&time, parts) == nullptr) return false;
  // The offset in effect at that moment, whatever the size of the zone's daylight shift (half an
  // hour, or a "negative" one in winter).
  *seconds_east = parts->tm_gmtoff;
  return true;
}
