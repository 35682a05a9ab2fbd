// The local time for system.localtime on Windows: localtime_s and the C library's time zone.
#include <chrono>
#include <ctime>

#include "yvnsysinfo/common/system.h"

bool local_time_now(LOCAL_TIME* out) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  __time64_t seconds = static_cast<__time64_t>(ms / 1000);
  _tzset();
  struct tm parts;
  if (_localtime64_s(&parts, &seconds) != 0) return false;
  // _get_timezone is missing from older C runtimes; the variable is in all of them.
  long west = _timezone;
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->millisecond = static_cast<int>(ms % 1000);
  out->offset = -west + (parts.tm_isdst > 0 ? 3600 : 0);
  return true;
}
