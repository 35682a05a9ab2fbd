// Clock readings from the performance counter, placed on the wall clock by an offset taken once.
#include <windows.h>

#include <cstdint>

#include "yvncommon/clock.h"

constexpr int64_t NS_PER_SEC = 1000000000;
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

namespace {

int64_t wall_ns() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  t = t > FILETIME_UNIX_EPOCH ? t - FILETIME_UNIX_EPOCH : 0;
  return static_cast<int64_t>(t) * 100;
}

int64_t counter_ns(int64_t ticks, int64_t frequency) {
  // The remainder is below the frequency; 128 bits keep the product exact for any frequency.
  return ticks / frequency * NS_PER_SEC +
         static_cast<int64_t>(static_cast<unsigned __int128>(ticks % frequency) * NS_PER_SEC /
                              frequency);
}

YVN_TIMESPEC to_timespec(int64_t ns) {
  return {static_cast<int>(ns / NS_PER_SEC), static_cast<int>(ns % NS_PER_SEC)};
}

}  // namespace

YVN_TIMESPEC read_clock() {
  struct COUNTER {
    bool usable;
    int64_t frequency;
    int64_t offset_ns;
  };
  // Taken at the first reading; static initialisation is thread-safe. The offset keeps the
  // fraction of a second of both clocks: whole seconds alone would put every stamp up to a
  // second away from the wall clock.
  static const COUNTER counter = [] {
    LARGE_INTEGER freq, now;
    if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0 || !QueryPerformanceCounter(&now))
      return COUNTER{false, 0, 0};
    return COUNTER{true, freq.QuadPart, wall_ns() - counter_ns(now.QuadPart, freq.QuadPart)};
  }();

  LARGE_INTEGER now;
  if (!counter.usable || !QueryPerformanceCounter(&now)) return to_timespec(wall_ns());
  return to_timespec(counter_ns(now.QuadPart, counter.frequency) + counter.offset_ns);
}
