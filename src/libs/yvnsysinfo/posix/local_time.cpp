// The local time for system.localtime on POSIX: localtime_r and the C library's time zone.
#include <chrono>
#include <ctime>

#include "yvnsysinfo/common/system.h"

bool local_time_now(LOCAL_TIME* out) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  // `timezone` is only filled in by tzset.
  tzset();
  struct tm parts;
  if (localtime_r(&seconds, &parts) == nullptr) return false;
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->millisecond = static_cast<int>(ms % 1000);
  out->offset = -timezone + (parts.tm_isdst > 0 ? 3600 : 0);
  return true;
}
