// Distinct, increasing time stamps. The last stamp handed out is process-wide, guarded by
// `stamp_lock`.
#include "yvncommon/time.h"

#include <mutex>

#include "yvncommon/clock.h"

constexpr int NS_PER_SEC = 1000000000;

namespace {

bool is_later(const YVN_TIMESPEC& a, const YVN_TIMESPEC& b) {
  return a.sec > b.sec || (a.sec == b.sec && a.ns > b.ns);
}

}  // namespace

YVN_TIMESPEC next_distinct_stamp(const YVN_TIMESPEC& last, const YVN_TIMESPEC& reading) {
  // Comparing with the stamp handed out (not only the last raw reading) keeps the order even when
  // a coarse or wall clock repeats or steps back.
  if (is_later(reading, last)) return reading;
  YVN_TIMESPEC next = last;
  if (++next.ns == NS_PER_SEC) {
    next.ns = 0;
    next.sec++;
  }
  return next;
}

namespace {

std::mutex stamp_lock;
YVN_TIMESPEC last_stamp = {0, 0};

}  // namespace

void get_timestamp(YVN_TIMESPEC* out) {
  YVN_TIMESPEC reading = read_clock();
  std::lock_guard<std::mutex> guard(stamp_lock);
  last_stamp = next_distinct_stamp(last_stamp, reading);
  *out = last_stamp;
}

double time_now() {
  YVN_TIMESPEC ts;
  get_timestamp(&ts);
  return ts.sec + ts.ns * 1e-9;
}

double time_now_ntp() { return time_now() + 2208988800.0; }
