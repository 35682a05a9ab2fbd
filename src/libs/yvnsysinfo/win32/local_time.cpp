// The local time for system.localtime on Windows: localtime_s and the C library's time zone.
#include <ctime>

#include "yvnsysinfo/common/system.h"

bool local_broken_down_time(int64_t seconds, struct tm* parts, long* seconds_west) {
  __time64_t time = static_cast<__time64_t>(seconds);
  _tzset();
  if (_localtime64_s(parts, &time) != 0) return false;
  // _get_timezone is missing from older C runtimes; the variable is in all of them.
  *seconds_west = _timezone;
  return true;
}
