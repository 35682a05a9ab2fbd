// Tests of the Linux counter source on the running system's /proc.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "yvnperfmon/perfmon.h"

// Runs the Linux counter source against the live /proc, so measured values are checked by status
// and range and not by exact number. A value takes three steps: collect() on the query,
// get_raw_value() for a counter's reading, then calculate() with the newest reading and, for a
// rate, an older one. The tests also pin down which status an unsupported path gets, and that a
// counter of a missing processor still gets a handle.
TEST(ProcSource, ProcessorTimeIsARateAndTheQueueAReading) {
  PERF_COUNTER_SOURCE& source = system_counter_source();
  PERF_HANDLE query = 0;
  ASSERT_EQ(source.open_query(&query), 0u);
  PERF_HANDLE total = 0;
  PERF_HANDLE first = 0;
  PERF_HANDLE queue = 0;
  ASSERT_EQ(source.add_counter(query, "\\Processor(_Total)\\% Processor Time", &total), 0u);
  ASSERT_EQ(source.add_counter(query, "\\Processor(0)\\% Processor Time", &first), 0u);
  ASSERT_EQ(source.add_counter(query, "\\System\\Processor Queue Length", &queue), 0u);

  PERF_RAW_COUNTER older;
  PERF_RAW_COUNTER newer;
  double value = -1.0;
  PERF_STATUS value_status = 0;
  ASSERT_EQ(source.collect(query), 0u);
  ASSERT_EQ(source.get_raw_value(total, &older), 0u);
  EXPECT_EQ(older.status, 0u);
  // The call itself succeeds; it is the status of the value that says one reading is not enough
  // for a rate.
  ASSERT_EQ(source.calculate(total, older, nullptr, &value, &value_status), 0u);
  EXPECT_EQ(value_status, PERF_CSTATUS_INVALID_DATA);

  // Clock ticks go on meanwhile, busy or idle, so the second reading differs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(source.collect(query), 0u);
  ASSERT_EQ(source.get_raw_value(total, &newer), 0u);
  // The newer reading goes first and the older one second; the swapped call below is what gives a
  // negative denominator.
  ASSERT_EQ(source.calculate(total, newer, &older, &value, &value_status), 0u);
  EXPECT_EQ(value_status, 0u);
  EXPECT_GE(value, 0.0);
  EXPECT_LE(value, 100.0);
  // Readings going backwards give no rate.
  EXPECT_EQ(source.calculate(total, older, &newer, &value, &value_status),
            PERF_CALC_NEGATIVE_DENOMINATOR);

  PERF_RAW_COUNTER length;
  ASSERT_EQ(source.get_raw_value(queue, &length), 0u);
  // A queue length needs no older reading, so nullptr still gives a valid value.
  ASSERT_EQ(source.calculate(queue, length, nullptr, &value, &value_status), 0u);
  EXPECT_EQ(value_status, 0u);
  EXPECT_GE(value, 0.0);
  EXPECT_EQ(source.close_query(query), 0u);
}

TEST(ProcSource, OtherPathsAndNames) {
  PERF_COUNTER_SOURCE& source = system_counter_source();
  // The status tells which part is not known: the object, the counter or the instance. A path with
  // a machine name is refused as a bad name.
  EXPECT_EQ(source.validate_path("\\Memory\\Available Bytes"), PERF_CSTATUS_NO_OBJECT);
  EXPECT_EQ(source.validate_path("\\Processor(_Total)\\% User Time"), PERF_CSTATUS_NO_COUNTER);
  EXPECT_EQ(source.validate_path("\\Processor(99999)\\% Processor Time"), PERF_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(source.validate_path("\\\\host\\System\\Processor Queue Length"),
            PERF_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(get_counter_name(238), "Processor");
  EXPECT_EQ(get_counter_name(6), "% Processor Time");
  EXPECT_EQ(get_counter_name(2), "System");
  EXPECT_EQ(get_counter_name(44), "Processor Queue Length");
  EXPECT_GE(system_processor_count(), 1);
  EXPECT_STREQ(pdh_error_text(PERF_CSTATUS_NO_INSTANCE),
               "[0x800007D1] The specified instance is not present.");
}

TEST(ProcSource, ACounterOfAMissingProcessorIsAddedAndSaysSo) {
  PERF_COUNTER_SOURCE& source = system_counter_source();
  PERF_HANDLE query = 0;
  ASSERT_EQ(source.open_query(&query), 0u);
  PERF_HANDLE missing = 0;
  EXPECT_EQ(source.add_counter(query, "\\Processor(65535)\\% Processor Time", &missing),
            PERF_CSTATUS_NO_INSTANCE);
  // The handle must be usable despite the status, since the reading taken through it below carries
  // the same status.
  ASSERT_NE(missing, 0u);
  PERF_RAW_COUNTER raw;
  ASSERT_EQ(source.collect(query), 0u);
  ASSERT_EQ(source.get_raw_value(missing, &raw), 0u);
  EXPECT_EQ(raw.status, PERF_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(source.remove_counter(missing), 0u);
  EXPECT_EQ(source.add_counter(query, "\\Memory\\Available Bytes", &missing),
            PERF_CSTATUS_NO_OBJECT);
  EXPECT_EQ(source.close_query(query), 0u);
}
