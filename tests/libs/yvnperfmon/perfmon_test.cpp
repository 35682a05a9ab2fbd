// Tests of counter paths and of the query wrappers, driven through the fake counter source.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/perfmon_fake.h"
#include "yvncommon/common.h"
#include "yvnperfmon/perfmon.h"

// Checks how counter paths are split and rebuilt, and how the query wrappers turn one or more
// collections of a counter source into a value or a status. The path parsing tests work on text
// alone. The others declare a SCOPED_FAKE_SOURCE first, script names and values on it, and then
// call the real wrappers, which get their data from it. The fake numbers its collections from 1
// and counts on across queries, so the value or failure a call meets depends on how many
// collections earlier calls made.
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
    EXPECT_EQ(e.instance.has_value(), c.instance != nullptr) << c.path;
    if (c.instance != nullptr) {
      EXPECT_EQ(*e.instance, c.instance) << c.path;
    }
    EXPECT_EQ(e.counter, c.counter) << c.path;
    EXPECT_EQ(counter_path_text(e), c.path);
  }
}

// The rows cover a missing leading backslash, a missing or empty counter, a machine with nothing
// after it, an empty machine name, an empty object, an instance left open or followed by more
// text, and a third part after the counter.
TEST(CounterPath, Malformed) {
  for (const char* path : {"", "System\\Threads", "\\System", "\\System\\", "\\\\host",
                           "\\\\\\System\\Threads", "\\\\host\\System", "\\(x)\\Threads",
                           "\\Proc(x\\Threads", "\\Proc(x)y\\Threads", "\\a\\b\\c"}) {
    COUNTER_PATH_ELEMENTS e;
    EXPECT_EQ(parse_counter_path(path, &e), FAIL) << path;
  }
}

TEST(CheckCounterPath, NumbersBecomeNames) {
  SCOPED_FAKE_SOURCE source;
  source.set_name(2, "System");
  source.set_name(44, "Processor Queue Length");

  std::string named = "\\System\\Threads";
  EXPECT_EQ(check_counter_path(named), SUCCEED);
  EXPECT_EQ(named, "\\System\\Threads");

  // The path is rewritten in place: index 2 gives the object and 44 the counter.
  std::string numbered = "\\2\\44";
  EXPECT_EQ(check_counter_path(numbered), SUCCEED);
  EXPECT_EQ(numbered, "\\System\\Processor Queue Length");

  // Indexes that the system does not know become the fixed unknown name.
  std::string unknown = "\\\\host\\99999(_Total)\\88888";
  testing::internal::CaptureStderr();
  // A failed lookup is logged, yet the path still counts as valid; machine and instance are kept
  // and only the numbers are replaced.
  EXPECT_EQ(check_counter_path(unknown), SUCCEED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("PdhLookupPerfNameByIndex() failed"),
            std::string::npos);
  EXPECT_EQ(unknown, "\\\\host\\UnknownPerformanceCounter(_Total)\\UnknownPerformanceCounter");

  std::string bad = "System";
  testing::internal::CaptureStderr();
  EXPECT_EQ(check_counter_path(bad), FAIL);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot parse counter path 'System'"),
            std::string::npos);
}

// Index 7001 is used in no other test here, so the first lookup must reach the source. The rename
// is then invisible to this thread, while a new thread starts without the cached name and reads
// the new one.
TEST(CheckCounterPath, NamesAreCachedPerThread) {
  SCOPED_FAKE_SOURCE source;
  source.set_name(7001, "First");
  EXPECT_EQ(get_counter_name(7001), "First");
  source.set_name(7001, "Changed");
  EXPECT_EQ(get_counter_name(7001), "First");
  std::string other;
  std::thread([&other] { other = get_counter_name(7001); }).join();
  EXPECT_EQ(other, "Changed");
}

TEST(CalculateCounterValue, OneReadingOrTwoForARate) {
  SCOPED_FAKE_SOURCE source;
  source.define("\\System\\Threads", false, {42.0, 43.0});
  source.define("\\Processor(_Total)\\% Processor Time", true, {0.0, 12.5, 99.0});
  double value = 0.0;
  EXPECT_EQ(calculate_counter_value("TEST", "\\System\\Threads", &value), 0u);
  // A second collection would have given 43.0.
  EXPECT_EQ(value, 42.0);
  EXPECT_EQ(source.collections(), 1);
  // A rate takes the second collection's value, computed against the first.
  EXPECT_EQ(calculate_counter_value("TEST", "\\Processor(_Total)\\% Processor Time", &value), 0u);
  // The first call used collection 1, so the rate is taken over collections 2 and 3 and gets the
  // third value, not 12.5.
  EXPECT_EQ(value, 99.0);
  EXPECT_EQ(source.collections(), 3);
}

TEST(CalculateCounterValue, FailuresReportTheirStatus) {
  SCOPED_FAKE_SOURCE source;
  source.define("\\Later(x)\\Count", false, {1.0});
  source.exists_between("\\Later(x)\\Count", 5);
  source.define("\\Broken\\Count", false, {1.0});
  source.fail_calculation("\\Broken\\Count", 1, PERF_CSTATUS_INVALID_DATA + 1);
  double value = -1.0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(calculate_counter_value("TEST", "\\No\\Such", &value), PERF_CSTATUS_NO_OBJECT);
  EXPECT_EQ(calculate_counter_value("TEST", "\\Later(x)\\Count", &value), PERF_CSTATUS_NO_INSTANCE);
  // The two calls above fail before they collect, so the next collection is still number 1. The
  // call after the failed one makes collection 2 and succeeds.
  source.fail_collection(1);
  EXPECT_EQ(calculate_counter_value("TEST", "\\Broken\\Count", &value), PERF_NO_DATA);
  EXPECT_EQ(calculate_counter_value("TEST", "\\Broken\\Count", &value), 0u);
  source.fail_open(PERF_INVALID_ARGUMENT);
  EXPECT_EQ(calculate_counter_value("TEST", "\\Broken\\Count", &value), PERF_INVALID_ARGUMENT);
  const std::string log = testing::internal::GetCapturedStderr();
  // 1.0 comes from the one call that succeeded; the failed open after it left the value alone.
  EXPECT_EQ(value, 1.0);
  EXPECT_NE(log.find("TEST(): call to PdhOpenQuery() failed: [0xC0000BBD]"), std::string::npos)
      << log;
}

TEST(AddPdhCounter, StateAndHandle) {
  SCOPED_FAKE_SOURCE source;
  source.define("\\System\\Threads", false, {1.0});
  PERF_HANDLE query = 0;
  ASSERT_EQ(open_pdh_query("TEST", &query), 0u);
  int status = -1;
  PERF_HANDLE handle = 0;
  EXPECT_EQ(add_pdh_counter("TEST", &status, query, "\\System\\Threads", &handle), 0u);
  EXPECT_EQ(status, COUNTER_ADDED);
  EXPECT_NE(handle, 0u);
  PERF_HANDLE missing = 0;
  EXPECT_EQ(add_pdh_counter("TEST", &status, query, "\\System\\Nothing", &missing),
            PERF_CSTATUS_NO_OBJECT);
  EXPECT_EQ(status, COUNTER_UNSUPPORTED);
  // A path that does not exist leaves the handle at 0, so the caller has nothing to remove.
  EXPECT_EQ(missing, 0u);

  // A counter whose instance does not exist yet goes into the query with its handle, as the
  // system's library does; add_pdh_counter takes it out again.
  const char* later = "\\Process(later)\\Threads";
  source.define(later, false, {1.0});
  source.exists_between(later, 5);
  PERF_HANDLE direct = 0;
  EXPECT_EQ(source.add_counter(query, later, &direct), PERF_CSTATUS_NO_INSTANCE);
  EXPECT_NE(direct, 0u);
  EXPECT_EQ(source.counter_count(), 2u);
  EXPECT_EQ(source.remove_counter(direct), 0u);
  PERF_HANDLE waiting = 0;
  EXPECT_EQ(add_pdh_counter("TEST", &status, query, later, &waiting), PERF_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(status, COUNTER_UNSUPPORTED);
  EXPECT_EQ(waiting, 0u);
  // Only the counter of \System\Threads is left. Had the wrapper kept the other one, the caller,
  // who gets handle 0, could not remove it.
  EXPECT_EQ(source.counter_count(), 1u);
  EXPECT_EQ(source.close_query(query), 0u);
}
