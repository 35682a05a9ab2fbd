// An in-memory counter source for tests and benchmarks: counters with scripted values per
// collection, instances that come and go, failing collections, readings and calculations.
// Collections are numbered from 1 across all queries; a counter's value at collection n is its
// n-th scripted value (the last one once the script is used up).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "yvnperfmon/counter_table.h"

class FAKE_COUNTER_SOURCE : public TABLE_COUNTER_SOURCE {
 public:
  // A counter at `path`; a rate needs an older reading to give a value, as processor time does.
  void define(const std::string& path, bool rate, std::vector<double> values);
  // The counter's instance exists from collection `from` on, up to and without `until`
  // (0: for good). While it does not, adding the path adds the counter and gives
  // PERF_CSTATUS_NO_INSTANCE, and its readings carry that status.
  void exists_between(const std::string& path, int from, int until = 0);
  // Collection n fails with `status`.
  void fail_collection(int collection, PERF_STATUS status = PERF_NO_DATA);
  // The reading of `path` taken at collection n carries `status`.
  void fail_reading(const std::string& path, int collection, PERF_STATUS status);
  // Computing `path` from the reading of collection n returns `status`.
  void fail_calculation(const std::string& path, int collection, PERF_STATUS status);
  // Opening queries fails with `status` (0: works again).
  void fail_open(PERF_STATUS status);
  void set_name(unsigned index, std::string name);
  // Collections made so far.
  int collections();

  PERF_STATUS open_query(PERF_HANDLE* query) override;
  PERF_STATUS lookup_name(unsigned index, std::string* name) override;
  void pause_between_readings() override {}

 protected:
  PERF_STATUS find_path(const std::string& path, int* kind) override;
  PERF_STATUS read_counters(const std::vector<TABLE_COUNTER*>& counters) override;
  PERF_STATUS compute(const TABLE_COUNTER& counter, const PERF_RAW_COUNTER& newer,
                      const PERF_RAW_COUNTER* older, double* value,
                      PERF_STATUS* value_status) override;

 private:
  struct SCRIPT {
    bool rate = false;
    std::vector<double> values;
    int from = 1;
    int until = 0;
    std::map<int, PERF_STATUS> reading_failures;
    std::map<int, PERF_STATUS> calculation_failures;
  };
  bool exists_now(const SCRIPT& script) const;

  std::vector<std::pair<std::string, SCRIPT>> scripts_;  // kind = index + 1
  std::map<int, PERF_STATUS> collection_failures_;
  std::map<unsigned, std::string> names_;
  PERF_STATUS open_failure_ = 0;
  int collections_ = 0;
};

// A fake source put in place of the system's for the life of the object.
struct SCOPED_FAKE_SOURCE : FAKE_COUNTER_SOURCE {
  SCOPED_FAKE_SOURCE() { set_counter_source(this); }
  ~SCOPED_FAKE_SOURCE() override { set_counter_source(nullptr); }
  SCOPED_FAKE_SOURCE(const SCOPED_FAKE_SOURCE&) = delete;
  SCOPED_FAKE_SOURCE& operator=(const SCOPED_FAKE_SOURCE&) = delete;
};
