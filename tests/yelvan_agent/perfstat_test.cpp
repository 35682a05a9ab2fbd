// Tests of the performance counter registry: counter paths and registration.
#include <gtest/gtest.h>

#include "yelvan_agent/perfstat.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"

// Checks that counter paths split into their elements and join back unchanged, that malformed
// paths are refused, and that numeric names are replaced in place. The last test takes the shared
// registry through its life: refusal before init_perf_collector, counters reused or created after
// it, and an empty list after uninit_perf_collector.
TEST(CounterPath, ElementsAndRoundTrip) {
  struct CASE {
    const char* path;
    const char* machine;
    const char* object;
    const char* instance;  // nullptr: none
    const char* counter;
  } cases[] = {
      {"\\System\\Processor Queue Length", "", "System", nullptr, "Processor Queue Length"},
      {"\\Processor(_Total)\\% Processor Time", "", "Processor", "_Total", "% Processor Time"},
      {"\\\\host\\Memory\\Available Bytes", "host", "Memory", nullptr, "Available Bytes"},
      {"\\LogicalDisk(C:)\\Avg. Disk sec/Read", "", "LogicalDisk", "C:", "Avg. Disk sec/Read"},
      {"\\Process(svchost#1)\\Private Bytes", "", "Process", "svchost#1", "Private Bytes"},
      {"\\Thread(svchost/2)\\% User Time", "", "Thread", "svchost/2", "% User Time"},
      {"\\2\\44", "", "2", nullptr, "44"},
  };
  for (const CASE& c : cases) {
    COUNTER_PATH_ELEMENTS e;
    ASSERT_EQ(parse_counter_path(c.path, &e), SUCCEED) << c.path;
    EXPECT_EQ(e.machine, c.machine) << c.path;
    EXPECT_EQ(e.object, c.object) << c.path;
    // Checked before the dereference below, and it keeps a path without parentheses distinct from
    // one that has an instance.
    EXPECT_EQ(e.instance.has_value(), c.instance != nullptr) << c.path;
    if (c.instance != nullptr) {
      EXPECT_EQ(*e.instance, c.instance) << c.path;
    }
    EXPECT_EQ(e.counter, c.counter) << c.path;
    EXPECT_EQ(make_counter_path(e), c.path);
  }
}

// Each path breaks one rule, such as a missing leading backslash, an empty machine, object or
// counter, an unclosed parenthesis, text after the closing one, or a third component.
TEST(CounterPath, Malformed) {
  for (const char* path : {"", "System\\Threads", "\\System", "\\System\\", "\\\\host",
                           "\\\\\\System\\Threads", "\\\\host\\System", "\\(x)\\Threads",
                           "\\Proc(x\\Threads", "\\Proc(x)y\\Threads", "\\a\\b\\c"}) {
    COUNTER_PATH_ELEMENTS e;
    EXPECT_EQ(parse_counter_path(path, &e), FAIL) << path;
  }
}

TEST(CheckCounterPath, NumbersBecomeNames) {
  std::string named = "\\System\\Threads";
  EXPECT_EQ(check_counter_path(named), SUCCEED);
  EXPECT_EQ(named, "\\System\\Threads");

  // Indexes that no system knows become the fixed unknown name.
  std::string numbered = "\\\\host\\99999(_Total)\\88888";
  testing::internal::CaptureStderr();
  // Unknown indexes do not make the call fail. Only the object and counter are replaced; the
  // machine and the instance stay as given.
  EXPECT_EQ(check_counter_path(numbered), SUCCEED);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(numbered, "\\\\host\\UnknownPerformanceCounter(_Total)\\UnknownPerformanceCounter");

  std::string bad = "System";
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_counter_path(bad), FAIL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot parse counter path 'System'"),
            std::string::npos);
}

TEST(AddPerfCounter, RegistryRules) {
  testing::internal::CaptureStderr();
  // Must run before init_perf_collector below, since the refusal depends on the collector not
  // being started.
  EXPECT_EQ(add_perf_counter(nullptr, "\\System\\Threads", 60), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "PerfCounter '\\System\\Threads' FAILED: collector is not started!"),
            std::string::npos);

  ASSERT_EQ(init_perf_collector(0), SUCCEED);
  PERF_COUNTER* first = add_perf_counter(nullptr, "\\System\\Threads", 60);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value_array.size(), 60u);
  EXPECT_EQ(first->value_current, -1);
  // An unnamed counter is identified by path and interval together, with case significant: the
  // same pair returns the same pointer, while 30 seconds or a lower-case path makes a new counter.
  EXPECT_EQ(add_perf_counter(nullptr, "\\System\\Threads", 60), first);
  EXPECT_NE(add_perf_counter(nullptr, "\\System\\Threads", 30), first);
  EXPECT_NE(add_perf_counter(nullptr, "\\system\\threads", 60), first);

  testing::internal::CaptureStderr();
  // 0 and 901 lie just outside the accepted range and 1 and 900 are its ends, so both limits are
  // inclusive.
  EXPECT_EQ(add_perf_counter(nullptr, "\\System\\Threads", 0), nullptr);
  EXPECT_EQ(add_perf_counter(nullptr, "\\System\\Threads", 901), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("interval value out of range"),
            std::string::npos);
  EXPECT_NE(add_perf_counter(nullptr, "\\System\\Threads", 1), nullptr);
  EXPECT_NE(add_perf_counter(nullptr, "\\System\\Threads", 900), nullptr);

  // A name is matched by name alone and answers through an alias.
  PERF_COUNTER* named = add_perf_counter("threads", "\\System\\Threads", 60);
  ASSERT_NE(named, nullptr);
  EXPECT_NE(named, first);
  // The differing path and interval are ignored because the name already exists.
  EXPECT_EQ(add_perf_counter("threads", "\\Other\\Path", 5), named);
  EXPECT_STREQ(resolve_alias("threads"), "__UserPerfCounter[threads]");
  // Six are the 60, 30, 1 and 900 second counters, the lower-case one and the named one; repeated
  // and refused calls add nothing.
  EXPECT_EQ(perf_counter_list().size(), 6u);

  uninit_perf_collector();
  EXPECT_EQ(perf_collector_started(), FAIL);
  EXPECT_TRUE(perf_counter_list().empty());
  free_aliases();
}
