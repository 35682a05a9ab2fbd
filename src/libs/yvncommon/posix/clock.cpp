// Clock readings from CLOCK_MONOTONIC, placed on the wall clock by an offset taken once.
#include <time.h>

#include <cstdint>

#include "yvncommon/clock.h"

constexpr int64_t NS_PER_SEC = 1000000000;

namespace {

int64_t to_ns(const timespec& ts) { return ts.tv_sec * NS_PER_SEC + ts.tv_nsec; }

}  // namespace

YVN_TIMESPEC read_clock() {
  struct OFFSET {
    bool monotonic;
    int64_t ns;
  };
  // Taken at the first reading; static initialisation is thread-safe.
  static const OFFSET offset = [] {
    timespec mono, wall;
    if (clock_gettime(CLOCK_MONOTONIC, &mono) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0)
      return OFFSET{false, 0};
    return OFFSET{true, to_ns(wall) - to_ns(mono)};
  }();

  timespec ts;
  int64_t now;
  if (offset.monotonic && clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    now = to_ns(ts) + offset.ns;
  } else {
    clock_gettime(CLOCK_REALTIME, &ts);
    now = to_ns(ts);
  }
  return {static_cast<int>(now / NS_PER_SEC), static_cast<int>(now % NS_PER_SEC)};
}
