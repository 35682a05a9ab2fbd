// Clock readings from the performance counter, placed on the wall clock by an offset taken once.
#include <windows.h>

#include <cstdint>
#include <ctime>

#include "yvncommon/clock.h"

constexpr int64_t NS_PER_SEC = 1000000000;
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

static YVN_TIMESPEC wall_clock() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  t = t > FILETIME_UNIX_EPOCH ? t - FILETIME_UNIX_EPOCH : 0;
  return {static_cast<int>(t / 10000000), static_cast<int>(t % 10000000) * 100};
}

YVN_TIMESPEC read_clock() {
  struct COUNTER {
    bool usable;
    int64_t frequency;
    int64_t offset_sec;
  };
  // Taken at the first reading; static initialisation is thread-safe.
  static const COUNTER counter = [] {
    LARGE_INTEGER freq, now;
    if (!QueryPerformanceFrequency(&freq) || freq.QuadPart <= 0 || !QueryPerformanceCounter(&now))
      return COUNTER{false, 0, 0};
    return COUNTER{true, freq.QuadPart,
                   static_cast<int64_t>(std::time(nullptr)) - now.QuadPart / freq.QuadPart};
  }();

  LARGE_INTEGER now;
  if (!counter.usable || !QueryPerformanceCounter(&now)) return wall_clock();
  int64_t sec = now.QuadPart / counter.frequency + counter.offset_sec;
  // The remainder is below the frequency; 128 bits keep the product exact for any frequency.
  auto ns = static_cast<int64_t>(static_cast<unsigned __int128>(now.QuadPart % counter.frequency) *
                                 NS_PER_SEC / counter.frequency);
  return {static_cast<int>(sec), static_cast<int>(ns)};
}
