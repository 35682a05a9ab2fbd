// Tests of the time stamps: the distinct-stamp step and ordering across threads.
#include "yvncommon/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

// In the namespace of YVN_TIMESPEC (not an anonymous one), so that the standard algorithms find
// them by argument-dependent look-up.
static bool operator==(const YVN_TIMESPEC& a, const YVN_TIMESPEC& b) {
  return a.sec == b.sec && a.ns == b.ns;
}
static bool operator<(const YVN_TIMESPEC& a, const YVN_TIMESPEC& b) {
  return a.sec < b.sec || (a.sec == b.sec && a.ns < b.ns);
}

TEST(TimeTest, NextDistinctStamp) {
  struct CASE {
    YVN_TIMESPEC last, reading, expected;
  };
  const CASE cases[] = {
      {{100, 5}, {100, 6}, {100, 6}},                  // later: taken as read
      {{100, 5}, {101, 0}, {101, 0}},                  //
      {{100, 5}, {100, 5}, {100, 6}},                  // same tick: one nanosecond on
      {{100, 999999999}, {100, 999999999}, {101, 0}},  // carrying into the seconds
      {{100, 7}, {100, 6}, {100, 8}},                  // a clock stepping back never goes back
      {{100, 7}, {99, 0}, {100, 8}},
  };
  for (const CASE& c : cases) {
    YVN_TIMESPEC got = next_distinct_stamp(c.last, c.reading);
    EXPECT_TRUE(got == c.expected) << got.sec << "." << got.ns;
  }
  // Repeated equal readings keep going +1 ns, +2 ns, ...
  YVN_TIMESPEC last = {5, 10};
  for (int i = 1; i <= 3; i++) {
    last = next_distinct_stamp(last, {5, 10});
    EXPECT_EQ(last.ns, 10 + i);
  }
}

TEST(TimeTest, StampsStrictlyIncreaseAcrossThreads) {
  constexpr int THREADS = 4, STAMPS = 2000;
  std::vector<std::vector<YVN_TIMESPEC>> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&seen, t] {
      seen[t].resize(STAMPS);
      for (YVN_TIMESPEC& ts : seen[t]) get_timestamp(&ts);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<YVN_TIMESPEC> all;
  for (const auto& stamps : seen) {
    for (size_t i = 1; i < stamps.size(); i++) ASSERT_TRUE(stamps[i - 1] < stamps[i]) << i;
    all.insert(all.end(), stamps.begin(), stamps.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a stamp was repeated";
  for (const YVN_TIMESPEC& ts : all) ASSERT_TRUE(ts.ns >= 0 && ts.ns < 1000000000);
}

TEST(TimeTest, FollowsTheWallClock) {
  double now = time_now();
  EXPECT_LT(std::fabs(now - static_cast<double>(std::time(nullptr))), 2.0);
  EXPECT_NEAR(time_now_ntp() - time_now(), 2208988800.0, 1.0);
}

// The stamps are placed on the wall clock to well below a second: read between two readings of
// the system clock, a stamp lies between them.
TEST(TimeTest, StampLiesBetweenWallClockReadings) {
  auto wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Room for the coarser tick of the system clock on some systems.
  constexpr double GRANULARITY = 0.05;
  for (int i = 0; i < 3; i++) {
    double before = wall();
    double now = time_now();
    double after = wall();
    EXPECT_GE(now, before - GRANULARITY);
    EXPECT_LE(now, after + GRANULARITY);
  }
}
