// The local time for system.localtime on Windows: the system's time zone with the bias in effect.
#include <windows.h>

#include <ctime>

#include "yvnsysinfo/common/system.h"

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t FILETIME_UNIX_EPOCH_SECONDS = 11644473600LL;
constexpr int64_t FILETIME_TICKS_PER_SECOND = 10000000LL;

bool seconds_to_system_time(int64_t seconds, SYSTEMTIME* out) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart =
      static_cast<ULONGLONG>((seconds + FILETIME_UNIX_EPOCH_SECONDS) * FILETIME_TICKS_PER_SECOND);
  FILETIME file_time{ticks.LowPart, ticks.HighPart};
  return FileTimeToSystemTime(&file_time, out) != 0;
}

bool system_time_to_seconds(const SYSTEMTIME& time, int64_t* seconds) {
  FILETIME file_time;
  if (SystemTimeToFileTime(&time, &file_time) == 0) return false;
  ULARGE_INTEGER ticks;
  ticks.LowPart = file_time.dwLowDateTime;
  ticks.HighPart = file_time.dwHighDateTime;
  *seconds = static_cast<int64_t>(ticks.QuadPart) / FILETIME_TICKS_PER_SECOND -
             FILETIME_UNIX_EPOCH_SECONDS;
  return true;
}

}  // namespace

bool local_broken_down_time(int64_t seconds, struct tm* parts, long* seconds_east) {
  // The system's zone converts the moment with the bias in effect then, its daylight bias
  // included (which need not be an hour), so the offset is the real difference to UTC.
  SYSTEMTIME utc;
  SYSTEMTIME local;
  int64_t local_seconds;
  if (!seconds_to_system_time(seconds, &utc) ||
      SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == 0 ||
      !system_time_to_seconds(local, &local_seconds))
    return false;
  *parts = tm{};
  parts->tm_year = local.wYear - 1900;
  parts->tm_mon = local.wMonth - 1;
  parts->tm_mday = local.wDay;
  parts->tm_hour = local.wHour;
  parts->tm_min = local.wMinute;
  parts->tm_sec = local.wSecond;
  parts->tm_wday = local.wDayOfWeek;
  parts->tm_isdst = -1;
  *seconds_east = static_cast<long>(local_seconds - seconds);
  return true;
}
