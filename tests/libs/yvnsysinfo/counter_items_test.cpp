// Tests of the counter items (system.cpu.*, perf_counter, __UserPerfCounter) over a fake counter
// source with a running registry and CPU collector.
#include <gtest/gtest.h>

#include <string>

#include "fakes/perfmon_fake.h"
#include "handler_call.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnperfstat/cpustat.h"
#include "yvnperfstat/perfstat.h"

namespace {

// Checks the values that the counter items return against scripted readings, so that averages can
// be worked out by hand. The fixture fills a fake source and starts the counter registry; each
// call of collect_perfstat then makes one pass over the counters, and the items answer from the
// history these passes build, or from a single reading while there is none. The CPU items also
// need the collector, which tests start themselves so that the state before it can be tested.
// Registry and collector are shared by the whole process and are torn down after each test.
constexpr const char* NOT_STARTED = "Collector is not started!";

class CounterItems : public testing::Test {
 protected:
  void SetUp() override {
    // Keeps log lines out of the test output. The capture runs until TearDown, and since
    // googletest allows one capture of a stream at a time, a test here cannot start its own.
    testing::internal::CaptureStderr();
    // The processor count of the real machine, so expected values are written in terms of count.
    count = system_processor_count();
    // Ties counter numbers to names, which is what lets "\2\44" stand for the processor queue
    // length.
    source.set_name(238, "Processor");
    source.set_name(6, "% Processor Time");
    source.set_name(2, "System");
    source.set_name(44, "Processor Queue Length");
    // All processors: 10, 20, 30, ... from the second pass on (a rate).
    std::vector<double> total;
    // Readings 1 to 100 are 10 and readings 101 to 400 are 40, so a short average and a long one
    // give different results.
    for (int i = 1; i <= 400; i++) total.push_back(i <= 100 ? 10.0 : 40.0);
    source.define("\\Processor(_Total)\\% Processor Time", true, total);
    // Processor i has the constant value i + 1, so a mix-up of processors shows in the result.
    for (int i = 0; i < count; i++)
      source.define("\\Processor(" + std::to_string(i) + ")\\% Processor Time", true, {1.0 + i});
    source.define("\\System\\Processor Queue Length", false, {3.0});
    // Three different values show which reading an item used. After the third, 9 is repeated.
    source.define("\\System\\Threads", false, {7.0, 8.0, 9.0});
    // If this fails, googletest skips the test body but still runs TearDown.
    ASSERT_EQ(init_perf_collector(1), SUCCEED);
  }
  // Also runs after tests that never created the collector data, and after one that has already
  // shut the registry down, so these calls must cope with having nothing to release.
  void TearDown() override {
    free_collector_data();
    uninit_perf_collector();
    free_aliases();
    testing::internal::GetCapturedStderr();
  }
  // Creates the collector data first, because the CPU collector lives inside it. A failed ASSERT
  // here leaves just this helper; the calling test goes on.
  void start_collector(int passes) {
    init_collector_data();
    ASSERT_EQ(init_cpu_collector(&collector.load()->cpus), SUCCEED);
    for (int i = 0; i < passes; i++) collect_perfstat();
  }
  // Uses EXPECT because googletest's ASSERT macros need a function that returns void. After a
  // failure the caller still gets whatever float_value holds.
  double value_of(METRIC_HANDLER handler, const std::vector<std::optional<std::string>>& params) {
    Call c = call(handler, params);
    EXPECT_EQ(c.status, METRIC_OK);
    EXPECT_EQ(c.result.value_types, RESULT_FLOAT);
    return c.result.float_value;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so the fake source is in
  // place for as long as registry and collector run.
  SCOPED_FAKE_SOURCE source;
  int count = 0;
};

}  // namespace

TEST_F(CounterItems, CpuItemsNeedTheCollector) {
  for (METRIC_HANDLER handler : {metric_system_cpu_util, metric_system_cpu_load}) {
    // The collector test comes before the parameters.
    Call c = call(handler, {"a", "b", "c", "d"});
    EXPECT_EQ(c.status, METRIC_FAIL);
    EXPECT_EQ(c.result.message, NOT_STARTED);
  }
  // Collector data alone is not enough: until init_cpu_collector has run, the item gives the same
  // answer as before.
  init_collector_data();
  EXPECT_EQ(call(metric_system_cpu_util, {}).result.message, NOT_STARTED);
}

TEST_F(CounterItems, CpuUtilParametersAndAverages) {
  start_collector(1);
  EXPECT_EQ(call(metric_system_cpu_util, {}).status, METRIC_FAIL);  // not active yet
  // 200 passes with the one above. The first yields no rate, so readings 2 to 100 leave 99 values
  // of 10 and readings 101 to 200 leave 100 values of 40.
  for (int i = 0; i < 199; i++) collect_perfstat();
  // 99 values of 10 then 100 of 40 in the history.
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {}), 40.0);
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {"all", "system", "avg1"}), 40.0);
  // Five and fifteen minutes both reach further back than the 199 values held, so both average the
  // whole history: 4990 / 199, about 25.08.
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {"", "", "avg5"}),
                   (99 * 10.0 + 100 * 40) / 199);
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {"", "", "avg15"}),
                   (99 * 10.0 + 100 * 40) / 199);
  // Processors are numbered from 0, so the last one is count - 1 and count itself is among the bad
  // parameters below.
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {"0"}), 1.0);
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_util, {std::to_string(count - 1)}), count * 1.0);

  for (const std::vector<std::optional<std::string>>& bad :
       std::vector<std::vector<std::optional<std::string>>>{{std::to_string(count)},
                                                            {"-1"},
                                                            {"x"},
                                                            {"ALL"},
                                                            {"", "user"},
                                                            {"", "idle"},
                                                            {"", "", "avg2"},
                                                            {"", "", "AVG1"},
                                                            {"", "", "", ""}}) {
    Call c = call(metric_system_cpu_util, bad);
    // The message dereferences the first parameter, so each row of this list needs one.
    EXPECT_EQ(c.status, METRIC_FAIL) << *bad[0];
    // An empty message tells a refused parameter from a collector that is not running, which would
    // give NOT_STARTED.
    EXPECT_TRUE(c.result.message.empty());
  }
}

TEST_F(CounterItems, CpuLoadAndNum) {
  start_collector(2);
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_load, {}), 3.0);
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_load, {"all", "avg15"}), 3.0);
  // "percpu" divides the queue length by the number of processors: 3.0 becomes 0.75 on a machine
  // with four.
  EXPECT_DOUBLE_EQ(value_of(metric_system_cpu_load, {"percpu", "avg5"}), 3.0 / count);
  // Unlike the utilisation item, the load item takes no processor number, so "0" is refused.
  for (const char* bad : {"x", "PERCPU", "0"})
    EXPECT_EQ(call(metric_system_cpu_load, {bad}).status, METRIC_FAIL) << bad;
  EXPECT_EQ(call(metric_system_cpu_load, {"", "avg3"}).status, METRIC_FAIL);
  EXPECT_EQ(call(metric_system_cpu_load, {"", "", ""}).status, METRIC_FAIL);

  Call num = call(metric_system_cpu_num, {});
  ASSERT_EQ(num.status, METRIC_OK);
  EXPECT_EQ(num.result.uint_value, static_cast<uint64_t>(count));
  // "online" is the default spelled out, hence the same count.
  EXPECT_EQ(call(metric_system_cpu_num, {"online"}).result.uint_value,
            static_cast<uint64_t>(count));
  EXPECT_EQ(call(metric_system_cpu_num, {"max"}).status, METRIC_FAIL);
  EXPECT_EQ(call(metric_system_cpu_num, {"online", ""}).status, METRIC_FAIL);
}

TEST_F(CounterItems, PerfCounter) {
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\System\\Threads"}), 7.0);
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\2\\44", "1"}), 3.0);  // numbers resolved
  // The scripted values have reached their last one, 9, so the remaining readings in this test
  // give 9, single or averaged.
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\System\\Threads", "0"}), 9.0);
  // An interval registers the counter; single readings answer until it is active.
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\System\\Threads", "60"}), 9.0);
  collect_perfstat();
  collect_perfstat();
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\System\\Threads", "60"}), 9.0);

  // 2147483648 is one more than a signed 32-bit integer holds. The unknown path is tried with and
  // without an interval, since a single reading and a registration are separate ways to fail.
  for (const std::vector<std::optional<std::string>>& bad :
       std::vector<std::vector<std::optional<std::string>>>{{},
                                                            {""},
                                                            {"\\System\\Threads", "abc"},
                                                            {"\\System\\Threads", "-1"},
                                                            {"\\System\\Threads", "2147483648"},
                                                            {"\\System\\Threads", "60", "x"},
                                                            {"System"},
                                                            {"\\No\\Such"},
                                                            {"\\No\\Such", "60"},
                                                            {"\\System\\Threads", "901"},
                                                            {std::string(2048, 'a')}}) {
    // The first row has no parameters, so the message must test for that before using bad[0]. The
    // cut to 40 characters shortens the 2048-character path.
    EXPECT_EQ(call(metric_perf_counter, bad).status, METRIC_FAIL)
        << (bad.empty() ? "" : bad[0]->substr(0, 40));
  }
}

TEST_F(CounterItems, PerfCounterWithoutTheRegistry) {
  // Undoes that part of SetUp; TearDown will call it a second time.
  uninit_perf_collector();
  // A single reading needs no registry; an average does.
  EXPECT_DOUBLE_EQ(value_of(metric_perf_counter, {"\\System\\Threads"}), 7.0);
  EXPECT_EQ(call(metric_perf_counter, {"\\System\\Threads", "60"}).status, METRIC_FAIL);
  EXPECT_EQ(call(metric_user_perf_counter, {"x"}).status, METRIC_FAIL);
}

TEST_F(CounterItems, UserPerfCounter) {
  ASSERT_NE(add_perf_counter("threads", "\\System\\Threads", 60), nullptr);
  // No pass has been made yet, so the item answers with a single reading, the first value, 7.
  EXPECT_DOUBLE_EQ(value_of(metric_user_perf_counter, {"threads"}), 7.0);
  collect_perfstat();
  collect_perfstat();
  // The two passes read 8 and 9, and their average is 8.5. The 7 from the single reading is not
  // part of the history; with it the result would be 8.
  EXPECT_DOUBLE_EQ(value_of(metric_user_perf_counter, {"threads"}), 8.5);
  // No name, an empty name, an unregistered name, and a second parameter that is refused although
  // it is empty.
  for (const std::vector<std::optional<std::string>>& bad :
       std::vector<std::vector<std::optional<std::string>>>{{}, {""}, {"other"}, {"threads", ""}})
    EXPECT_EQ(call(metric_user_perf_counter, bad).status, METRIC_FAIL);
}
