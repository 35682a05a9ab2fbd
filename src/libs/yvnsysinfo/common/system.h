// system.localtime: the local time broken down with its offset from UTC, and its text form.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct LOCAL_TIME {
  int year;
  int month;  // 1 to 12
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
  long offset;  // seconds east of UTC
};

// The current local time with the real difference between local time and UTC at this moment
// (daylight saving shifts are not always an hour). false when the clock cannot be broken down.
bool local_time_now(LOCAL_TIME* out);

// The platform's part of local_time_now (posix/ and win32/): `seconds` since the epoch broken
// down in the local time zone, which is read afresh, and the offset from UTC in effect at that
// moment in seconds east of UTC.
bool local_broken_down_time(int64_t seconds, struct tm* parts, long* seconds_east);

// "%04d-%02d-%02d,%02d:%02d:%02d.%03d," followed by the offset as "+hh:mm" or "-hh:mm".
std::string format_local_time(const LOCAL_TIME& time);
