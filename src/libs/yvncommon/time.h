// Time stamps that follow the wall clock of start-up and strictly increase across all threads.
// The remembered last stamp is process-wide and guarded by a mutex inside time.cpp.
#pragma once

struct YVN_TIMESPEC {
  int sec;  // seconds since 1970-01-01 UTC
  int ns;   // 0 .. 999999999
};

// The current time stamp, later than every stamp returned before in this process.
void get_timestamp(YVN_TIMESPEC* out);
// get_timestamp as seconds: sec + ns * 1e-9.
double time_now();
// time_now plus the seconds from 1900-01-01 to 1970-01-01.
double time_now_ntp();

// The step that makes stamps distinct: given the last stamp handed out and a new clock reading,
// returns the reading when it is later, else last + 1 ns (carrying into the seconds).
YVN_TIMESPEC next_distinct_stamp(const YVN_TIMESPEC& last, const YVN_TIMESPEC& reading);
