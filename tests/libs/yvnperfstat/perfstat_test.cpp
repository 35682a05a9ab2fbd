// Tests of the performance counter registry and the collector's CPU counters, over the fake
// counter source: registration, sampling passes, histories and averages, failures and retries.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "fakes/perfmon_fake.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnperfstat/cpustat.h"
#include "yvnperfstat/perfstat.h"

namespace {

// Drives the counter registry and the CPU counters built on it pass by pass, with a fake source in
// place of the system's. Tests script a path's value for each collection, start the collector, add
// counters and call collect_perfstat(), which collects once while the query holds a counter and
// stores new values in the counters' rings. Averages are then read from the rings, or a single
// reading is made when a counter is not active yet. Single readings count as collections too, so
// expected values depend on the order of calls.
constexpr const char* THREADS = "\\System\\Threads";
constexpr const char* BUSY = "\\Processor(_Total)\\% Processor Time";

// With these values collection n reads n, so a sum or average shows which collections went into
// it.
std::vector<double> one_to(int n) {
  std::vector<double> values(static_cast<size_t>(n));
  std::iota(values.begin(), values.end(), 1.0);
  return values;
}

// A started registry over a fake source; the log goes to a captured standard error.
class Registry : public testing::Test {
 protected:
  // The fake source is a member, so it is in place before the collector opens its query here.
  // Capture starts first so that messages of the start are caught too.
  void SetUp() override {
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_perf_collector(1), SUCCEED);
  }
  // The collector is stopped while the fake source still exists, since members are destroyed only
  // after TearDown(). The last call ends a capture that is still running; googletest allows only
  // one at a time, so the next test could not start its own.
  void TearDown() override {
    uninit_perf_collector();
    free_aliases();
    log_text();
  }
  // Ends the capture on the first call and returns the stored text on later ones. To catch more
  // output a test must call CaptureStderr() again and set capturing_; the new text is then
  // appended.
  std::string log_text() {
    if (!capturing_) return log_;
    capturing_ = false;
    log_ += testing::internal::GetCapturedStderr();
    return log_;
  }
  void passes(int n) {
    for (int i = 0; i < n; i++) collect_perfstat();
  }
  // A failed computation fails the test but does not stop it. Seconds of 0 asks for the average of
  // the whole history.
  double average(const PERF_COUNTER* counter, int seconds) {
    double value = -1.0;
    EXPECT_EQ(compute_average_value(counter, seconds, &value), SUCCEED);
    return value;
  }

  SCOPED_FAKE_SOURCE source;
  bool capturing_ = true;
  std::string log_;
};

}  // namespace

TEST(AddPerfCounter, NotStarted) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(add_perf_counter(nullptr, THREADS, 60), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "PerfCounter '\\System\\Threads' FAILED: collector is not started!"),
            std::string::npos);
  double value = 0.0;
  EXPECT_EQ(get_perf_counter_value(THREADS, 60, &value), FAIL);
  EXPECT_EQ(get_named_perf_counter_value("x", &value), FAIL);
}

TEST_F(Registry, RegistrationRules) {
  source.define(THREADS, false, {1.0});
  PERF_COUNTER* first = add_perf_counter(nullptr, THREADS, 60);
  ASSERT_NE(first, nullptr);
  // One slot for each second of the interval; value_current is -1 while there is no value.
  EXPECT_EQ(first->value_array.size(), 60u);
  EXPECT_EQ(first->value_current, -1);
  EXPECT_EQ(first->status, COUNTER_ADDED);
  // An unnamed counter is identified by path and interval together: the same pair returns the same
  // counter, another interval makes a new one.
  EXPECT_EQ(add_perf_counter(nullptr, THREADS, 60), first);
  EXPECT_NE(add_perf_counter(nullptr, THREADS, 30), first);
  // Paths compare case-sensitively; one that cannot be added is not registered.
  EXPECT_EQ(add_perf_counter(nullptr, "\\system\\threads", 60), nullptr);
  EXPECT_NE(log_text().find("cannot add performance counter \"\\system\\threads\": invalid format"),
            std::string::npos);
  testing::internal::CaptureStderr();
  capturing_ = true;
  EXPECT_EQ(perf_counter_list().size(), 2u);

  // Allowed intervals are 1 to 900 seconds; both ends are tried below.
  EXPECT_EQ(add_perf_counter(nullptr, THREADS, 0), nullptr);
  EXPECT_EQ(add_perf_counter(nullptr, THREADS, 901), nullptr);
  EXPECT_NE(log_text().find("interval value out of range"), std::string::npos);
  testing::internal::CaptureStderr();
  capturing_ = true;
  EXPECT_NE(add_perf_counter(nullptr, THREADS, 1), nullptr);
  EXPECT_NE(add_perf_counter(nullptr, THREADS, 900), nullptr);

  // A name is matched by name alone and answers through an alias.
  PERF_COUNTER* named = add_perf_counter("threads", THREADS, 60);
  ASSERT_NE(named, nullptr);
  EXPECT_NE(named, first);
  // The path does not exist in the fake source and the interval differs, so this succeeds only
  // because the name is looked up first.
  EXPECT_EQ(add_perf_counter("threads", "\\Other\\Path", 5), named);
  EXPECT_STREQ(resolve_alias("threads"), "__UserPerfCounter[threads]");
  EXPECT_EQ(perf_counter_list().size(), 5u);

  remove_perf_counter(named);
  remove_perf_counter(nullptr);
  EXPECT_EQ(perf_counter_list().size(), 4u);
  uninit_perf_collector();
  EXPECT_EQ(perf_collector_started(), FAIL);
  EXPECT_TRUE(perf_counter_list().empty());
}

TEST_F(Registry, RingKeepsTheNewestValuesAndTheirSum) {
  source.define(THREADS, false, one_to(100));
  PERF_COUNTER* counter = add_perf_counter(nullptr, THREADS, 60);
  ASSERT_NE(counter, nullptr);
  collect_perfstat();
  // An instantaneous counter is active after one pass.
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_ACTIVE);
  EXPECT_EQ(average(counter, 0), 1.0);
  passes(99);
  // Of 100 values the 60 newest stay, 41 to 100. Their sum is 141 * 60 / 2 = 4230 and their
  // average 70.5; the last 10, 91 to 100, average 95.5.
  EXPECT_EQ(counter->value_count, 60);
  EXPECT_DOUBLE_EQ(counter->sum, (41.0 + 100.0) * 60 / 2);
  EXPECT_DOUBLE_EQ(average(counter, 0), 70.5);
  EXPECT_DOUBLE_EQ(average(counter, 10), 95.5);
  EXPECT_DOUBLE_EQ(average(counter, 60), 70.5);
  double value = 0.0;
  // A window longer than the counter's 60 seconds is refused and not cut down to what is there.
  EXPECT_EQ(compute_average_value(counter, 300, &value), FAIL);
}

TEST_F(Registry, ShortWindowsWrapAroundTheRing) {
  source.define(THREADS, false, one_to(7));
  PERF_COUNTER* counter = add_perf_counter(nullptr, THREADS, 5);
  ASSERT_NE(counter, nullptr);
  passes(7);  // the ring holds 3 4 5 6 7, the newest at index 1
  EXPECT_EQ(counter->value_current, 1);
  // Slots 0 to 4 hold 6 7 3 4 5. Going back three values from index 1 wraps to the end: (7 + 6 +
  // 5) / 3 = 6.
  EXPECT_DOUBLE_EQ(average(counter, 3), 6.0);
  EXPECT_DOUBLE_EQ(average(counter, 5), 5.0);
  EXPECT_DOUBLE_EQ(average(counter, 0), 5.0);
}

TEST_F(Registry, ARateGivesItsFirstValueAtTheSecondPass) {
  source.define(BUSY, true, {10.0, 20.0, 30.0});
  PERF_COUNTER* counter = add_perf_counter(nullptr, BUSY, 900);
  ASSERT_NE(counter, nullptr);
  double value = 0.0;
  collect_perfstat();
  // The first collection gives a rate only its base, so 10.0 does not enter the history; the
  // average below is (20 + 30) / 2 = 25.
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_NEEDS_SECOND_SAMPLE);
  EXPECT_EQ(compute_average_value(counter, 0, &value), FAIL);
  passes(2);
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_ACTIVE);
  EXPECT_EQ(counter->value_count, 2);
  EXPECT_DOUBLE_EQ(average(counter, 0), 25.0);
}

// Each row gets its own fake source and collector, so collections count from 1 again and the fault
// hits the fifth pass.
TEST(CollectPerfstat, FailuresDeactivateUntilTheRetry) {
  // Collection 5 goes wrong in one way; before it BUSY holds the values of collections 2 to 4
  // and THREADS those of 1 to 4.
  struct CASE {
    const char* what;
    void (*inject)(FAKE_COUNTER_SOURCE&);
    // Whether the counter stops answering after the fault. A failed collection hits both counters,
    // a bad reading or calculation only BUSY, and a negative denominator neither: that pass just
    // adds no value to BUSY.
    bool busy_deactivated;
    bool threads_deactivated;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"collection fails", [](FAKE_COUNTER_SOURCE& s) { s.fail_collection(5); }, true, true,
       nullptr},
      {"reading invalid",
       [](FAKE_COUNTER_SOURCE& s) { s.fail_reading(BUSY, 5, PERF_CSTATUS_INVALID_DATA); }, true,
       false, nullptr},
      {"calculation fails",
       [](FAKE_COUNTER_SOURCE& s) { s.fail_calculation(BUSY, 5, PERF_INVALID_ARGUMENT); }, true,
       false,
       "cannot calculate performance counter value \"\\Processor(_Total)\\% Processor Time\": "
       "[0xC0000BBD]"},
      {"negative denominator",
       [](FAKE_COUNTER_SOURCE& s) { s.fail_calculation(BUSY, 5, PERF_CALC_NEGATIVE_DENOMINATOR); },
       false, false, nullptr},
  };
  for (const CASE& c : cases) {
    SCOPED_FAKE_SOURCE source;
    source.define(BUSY, true, one_to(20));
    source.define(THREADS, false, one_to(20));
    c.inject(source);
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_perf_collector(1), SUCCEED);
    PERF_COUNTER* busy = add_perf_counter(nullptr, BUSY, 900);
    PERF_COUNTER* threads = add_perf_counter(nullptr, THREADS, 900);
    ASSERT_TRUE(busy != nullptr && threads != nullptr);
    for (int i = 0; i < 8; i++) collect_perfstat();  // collections 1 to 8

    // A deactivated counter answers nothing until the retry, however well later collections go.
    double value = 0.0;
    EXPECT_EQ(compute_average_value(busy, 0, &value) == FAIL, c.busy_deactivated) << c.what;
    EXPECT_EQ(compute_average_value(threads, 0, &value) == FAIL, c.threads_deactivated) << c.what;
    if (!c.busy_deactivated) {
      EXPECT_EQ(busy->value_count, 6) << c.what;  // 2 to 8 without 5
      EXPECT_DOUBLE_EQ(busy->sum, 2.0 + 3 + 4 + 6 + 7 + 8) << c.what;
    } else {
      EXPECT_EQ(busy->value_count, 0) << c.what;
      EXPECT_NE(busy->handle, 0u) << c.what;  // still in the query
    }
    // A retry time of 0 makes the retry due at the next pass; until then a deactivated counter
    // stays as it is.
    set_perf_counter_retry_time(0);
    collect_perfstat();  // 9: back in the query; a rate needs one more reading
    collect_perfstat();  // 10
    EXPECT_EQ(get_perf_counter_status(busy), COUNTER_ACTIVE) << c.what;
    EXPECT_EQ(get_perf_counter_status(threads), COUNTER_ACTIVE) << c.what;
    // Deactivated counters start a new history.
    EXPECT_EQ(busy->value_count, c.busy_deactivated ? 1 : 8) << c.what;
    // A restarted THREADS has the values of passes 9 and 10, a restarted BUSY only that of 10.
    // Undisturbed, THREADS has 10 values and BUSY 6 + 2 = 8.
    EXPECT_EQ(threads->value_count, c.threads_deactivated ? 2 : 10) << c.what;
    uninit_perf_collector();
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("cannot calculate"), std::string::npos) << c.what << log;
    }
  }
}

TEST_F(Registry, MissingInstancesWaitForTheRetry) {
  const char* path = "\\Process(late)\\Threads";
  source.define(path, false, one_to(50));
  source.exists_between(path, 3, 20);
  // Another counter keeps the query collecting meanwhile.
  source.define(THREADS, false, {1.0});
  ASSERT_NE(add_perf_counter(nullptr, THREADS, 60), nullptr);
  PERF_COUNTER* counter = add_perf_counter(nullptr, path, 60);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->status, COUNTER_UNSUPPORTED);
  // The instance comes at collection 3, but the counter is outside the query and is looked at
  // again only when the retry is due.
  passes(5);
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_UNSUPPORTED);  // retry not yet due
  set_perf_counter_retry_time(0);
  passes(1);  // collection 6
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_ACTIVE);
  // Collection 6 is the first one stored; the counter is not a rate, so it is active at once.
  EXPECT_EQ(average(counter, 0), 6.0);
  EXPECT_GT(counter->handle, 0u);
  passes(14);  // the instance goes away at collection 20
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_UNSUPPORTED);
  // The old history goes with the instance, so no average mixes values from before and after the
  // gap.
  EXPECT_EQ(counter->value_count, 0);
  set_perf_counter_retry_time(0);
  passes(1);
  EXPECT_EQ(get_perf_counter_status(counter), COUNTER_UNSUPPORTED);
  EXPECT_EQ(counter->handle, 0u);  // it could not be validated, so it left the query
}

TEST_F(Registry, ItemEntryPoints) {
  // One value per collection; from the fifth on the last one, 11.0, is repeated.
  source.define(THREADS, false, {5.0, 7.0, 9.0, 11.0});
  double value = 0.0;
  // One reading for an interval of 1 or less, nothing registered.
  ASSERT_EQ(get_perf_counter_value(THREADS, 1, &value), SUCCEED);
  EXPECT_EQ(value, 5.0);
  EXPECT_TRUE(perf_counter_list().empty());
  // Longer intervals register the counter and answer single readings until it is active.
  ASSERT_EQ(get_perf_counter_value(THREADS, 60, &value), SUCCEED);
  // Collection 2, made for this reading alone; its value does not go into the history, as the
  // average below shows.
  EXPECT_EQ(value, 7.0);
  ASSERT_EQ(perf_counter_list().size(), 1u);
  passes(2);  // collections 3 and 4 into the history
  ASSERT_EQ(get_perf_counter_value(THREADS, 60, &value), SUCCEED);
  // The average of collections 3 and 4: (9 + 11) / 2 = 10.
  EXPECT_EQ(value, 10.0);
  EXPECT_EQ(get_perf_counter_value("\\No\\Such", 60, &value), FAIL);

  ASSERT_NE(add_perf_counter("named", THREADS, 10), nullptr);
  ASSERT_EQ(get_named_perf_counter_value("named", &value), SUCCEED);
  EXPECT_EQ(value, 11.0);  // a reading: not active yet
  passes(1);
  ASSERT_EQ(get_named_perf_counter_value("named", &value), SUCCEED);
  EXPECT_EQ(value, 11.0);
  EXPECT_EQ(get_named_perf_counter_value("other", &value), FAIL);
}

// A single reading that succeeds for an unsupported counter puts it back in the query at once, so
// sampling starts without waiting for the retry time. Both ways of asking are tried, by path and
// by name.
TEST(ItemReadings, ACounterWhoseInstanceCameIsSampledFromTheNextPass) {
  // The value of a counter at collection n is n, so a single reading is the newest collection
  // while an average is over older ones.
  const char* path = "\\Process(app)\\Threads";
  struct CASE {
    const char* what;
    bool named;
  } cases[] = {{"perf_counter", false}, {"PerfCounter line", true}};
  for (const CASE& c : cases) {
    SCOPED_FAKE_SOURCE source;
    source.define(path, false, one_to(100));
    source.exists_between(path, 7);
    source.define(THREADS, false, one_to(100));  // keeps the registry's query collecting
    testing::internal::CaptureStderr();
    ASSERT_EQ(init_perf_collector(1), SUCCEED);
    ASSERT_NE(add_perf_counter(nullptr, THREADS, 60), nullptr);
    auto ask = [&](double* value) {
      return c.named ? get_named_perf_counter_value("app", value)
                     : get_perf_counter_value(path, 30, value);
    };
    if (c.named) {
      ASSERT_NE(add_perf_counter("app", path, 30), nullptr);
    }
    double value = 0.0;
    EXPECT_EQ(ask(&value), FAIL) << c.what;  // the instance is not there yet
    // New counters go to the front of the list, so this is the one asked for and not THREADS. The
    // reference is used again below to follow its status.
    const PERF_COUNTER& counter = perf_counter_list().front();
    EXPECT_EQ(counter.status, COUNTER_UNSUPPORTED);
    for (int i = 0; i < 6; i++) collect_perfstat();  // collections 1 to 6

    ASSERT_EQ(ask(&value), SUCCEED) << c.what;  // one reading: collection 7
    EXPECT_EQ(value, 7.0) << c.what;
    // Back in the query, though no retry was due: the successful reading did it.
    EXPECT_EQ(get_perf_counter_status(&counter), COUNTER_ADDED) << c.what;
    collect_perfstat();  // 8
    collect_perfstat();  // 9
    ASSERT_EQ(ask(&value), SUCCEED) << c.what;
    EXPECT_EQ(value, 8.5) << c.what;  // the average, not a reading of collection 10
    // Eight passes and one single reading; another reading in the last request would have made it
    // 10.
    EXPECT_EQ(source.collections(), 9) << c.what;
    uninit_perf_collector();
    free_aliases();
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(Registry, FailedAddsAreNotKept) {
  // Neither paths that do not exist nor any number of requests for them stay in the registry;
  // a missing instance does, since it may come.
  const char* later = "\\Process(later)\\Threads";
  source.define(later, false, {1.0});
  source.exists_between(later, 1000);
  double value = 0.0;
  for (int i = 0; i < 50; i++) {
    const std::string path = "\\No Such(" + std::to_string(i) + ")\\Counter";
    EXPECT_EQ(get_perf_counter_value(path, 60, &value), FAIL);
  }
  EXPECT_TRUE(perf_counter_list().empty());
  EXPECT_EQ(get_perf_counter_value(later, 60, &value), FAIL);
  ASSERT_EQ(perf_counter_list().size(), 1u);
  EXPECT_EQ(perf_counter_list().front().status, COUNTER_UNSUPPORTED);
  // The counter added for the missing instance left the query again: retries do not pile up
  // counters in it.
  for (int i = 0; i < 3; i++) {
    set_perf_counter_retry_time(0);
    collect_perfstat();
  }
  EXPECT_EQ(source.counter_count(), 0u);
  EXPECT_EQ(perf_counter_list().front().handle, 0u);
}

TEST_F(Registry, ItemsAddAtMostTheLimit) {
  auto path = [](int i) { return "\\Process(p" + std::to_string(i) + ")\\Threads"; };
  // One path more than items may add; the last is for the request that must be refused.
  for (int i = 0; i <= PERF_COUNTER_REQUEST_MAX; i++) {
    source.define(path(i), false, {1.0});
    source.exists_between(path(i), 1000);  // missing instances: kept, but not read
  }
  double value = 0.0;
  for (int i = 0; i < PERF_COUNTER_REQUEST_MAX; i++)
    (void)get_perf_counter_value(path(i), 60, &value);
  EXPECT_EQ(perf_counter_list().size(), static_cast<size_t>(PERF_COUNTER_REQUEST_MAX));
  // Three refused requests, to show below that the warning is logged just once.
  for (int n = 0; n < 3; n++)
    EXPECT_EQ(get_perf_counter_value(path(PERF_COUNTER_REQUEST_MAX), 60, &value), FAIL);
  EXPECT_EQ(perf_counter_list().size(), static_cast<size_t>(PERF_COUNTER_REQUEST_MAX));
  const std::string log = log_text();
  const std::string warning =
      "cannot add performance counter \"\\Process(p1000)\\Threads\": items have added 1000 "
      "counters already";
  ASSERT_NE(log.find(warning), std::string::npos) << log.substr(log.size() - 500);
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "one warning";
  // A counter items have added already still answers, and the configuration may add more.
  EXPECT_EQ(get_perf_counter_value(path(0), 60, &value), FAIL);  // found; its instance is missing
  const std::string last = path(PERF_COUNTER_REQUEST_MAX);
  // The limit counts only counters added by item requests, so direct calls still succeed, with and
  // without a name.
  EXPECT_NE(add_perf_counter("named", last.c_str(), 60), nullptr);
  EXPECT_NE(add_perf_counter(nullptr, last.c_str(), 60), nullptr);
}

TEST(PerfCollectorNotStarted, NamedCountersStillGetTheirAlias) {
  SCOPED_FAKE_SOURCE source;
  source.define(THREADS, false, {1.0});
  source.fail_open(0xC0000BBB);  // PDH_MEMORY_ALLOCATION_FAILURE
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_perf_collector(1), FAIL);
  EXPECT_EQ(perf_collector_started(), FAIL);
  EXPECT_EQ(add_perf_counter("threads", THREADS, 60), nullptr);
  // The alias is made even though there is no counter behind it.
  EXPECT_STREQ(resolve_alias("threads"), "__UserPerfCounter[threads]");
  double value = 0.0;
  EXPECT_EQ(get_named_perf_counter_value("threads", &value), FAIL);
  // A pass and a stop must both cope with a collector that did not start.
  collect_perfstat();
  uninit_perf_collector();
  free_aliases();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("init_perf_collector(): call to PdhOpenQuery() failed: [0xC0000BBB]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("PerfCounter '\\System\\Threads' FAILED: collector is not started!"),
            std::string::npos)
      << log;
}

// Eight threads add the same path and interval while one thread samples and this one reads.
// Whoever comes first makes the counter and the others must find it, so the list ends with one
// entry.
TEST_F(Registry, ConcurrentAddsMakeOneCounter) {
  source.define(THREADS, false, one_to(10));
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later: each thread writes only its own element,
  // and the elements are read after the joins.
  std::vector<PERF_COUNTER*> got(8, nullptr);
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&got, i] {
      for (int n = 0; n < 200; n++) got[i] = add_perf_counter(nullptr, THREADS, 60);
    });
  }
  std::thread sampler([this] { passes(50); });
  double value = 0.0;
  for (int n = 0; n < 1000; n++) {
    // Reading waits for the first add, so that the counter comes from add_perf_counter() and not
    // from an item request.
    if (!perf_counter_list().empty()) (void)get_perf_counter_value(THREADS, 60, &value);
  }
  for (auto& t : threads) t.join();
  sampler.join();
  EXPECT_EQ(perf_counter_list().size(), 1u);
  for (PERF_COUNTER* counter : got) EXPECT_EQ(counter, &perf_counter_list().front());
}

// The processor count is that of the machine running the test, so the expected numbers are
// computed from it.
TEST_F(Registry, CpuCollector) {
  const int count = system_processor_count();
  source.set_name(238, "Processor");
  source.set_name(6, "% Processor Time");
  source.set_name(2, "System");
  source.set_name(44, "Processor Queue Length");
  source.define(BUSY, true, {50.0});
  for (int i = 0; i < count; i++)
    source.define("\\Processor(" + std::to_string(i) + ")\\% Processor Time", true, {10.0 * i});
  source.define("\\System\\Processor Queue Length", false, {3.0});

  init_collector_data();
  COLLECTOR_DATA* data = collector.load();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->cpus.count, count);
  EXPECT_EQ(cpu_collector_available(), FAIL);
  ASSERT_EQ(init_cpu_collector(&data->cpus), SUCCEED);
  EXPECT_EQ(cpu_collector_available(), SUCCEED);
  // One counter for each processor, one for their total and one for the queue length.
  ASSERT_EQ(perf_counter_list().size(), static_cast<size_t>(count) + 2);
  for (const PERF_COUNTER& counter : perf_counter_list()) EXPECT_EQ(counter.interval, 900);
  // Slot 0 is the total, asked for below as processor -1.
  EXPECT_EQ(data->cpus.cpu_counter[0]->counterpath, BUSY);

  double value = 0.0;
  collect_perfstat();
  EXPECT_EQ(get_cpu_time_average(-1, 60, &value), FAIL);  // a rate: not yet
  ASSERT_EQ(get_cpu_queue_average(60, &value), SUCCEED);
  EXPECT_EQ(value, 3.0);
  collect_perfstat();
  ASSERT_EQ(get_cpu_time_average(-1, 60, &value), SUCCEED);
  EXPECT_EQ(value, 50.0);
  // Processors count from 0, so count - 1 is the last one and count is out of range. Seconds of 0
  // averages the whole history.
  ASSERT_EQ(get_cpu_time_average(count - 1, 0, &value), SUCCEED);
  EXPECT_EQ(value, 10.0 * (count - 1));
  EXPECT_EQ(get_cpu_time_average(count, 0, &value), FAIL);

  // The counters are removed before the registry itself goes.
  free_collector_data();
  EXPECT_EQ(collector.load(), nullptr);
  EXPECT_TRUE(perf_counter_list().empty());
  EXPECT_EQ(cpu_collector_available(), FAIL);
}

// The names resolve, but the fake source has no Processor counters, so the CPU collector cannot
// start.
TEST_F(Registry, CpuCollectorWithoutTheProcessorObject) {
  source.set_name(238, "Processor");
  source.set_name(6, "% Processor Time");
  source.define(THREADS, false, {1.0});
  init_collector_data();
  COLLECTOR_DATA* data = collector.load();
  EXPECT_EQ(init_cpu_collector(&data->cpus), FAIL);
  free_cpu_collector(&data->cpus);
  EXPECT_EQ(cpu_collector_available(), FAIL);
  // Other counters are still sampled.
  PERF_COUNTER* other = add_perf_counter(nullptr, THREADS, 60);
  passes(1);
  EXPECT_EQ(get_perf_counter_status(other), COUNTER_ACTIVE);
  free_collector_data();
}
