// A counter source kept in tables of queries and counters by handle, the shared part of the
// sources that are not the system's counter library (the /proc source and the test fake). One
// mutex guards the tables; subclasses are called with it held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "yvnperfmon/perfmon.h"

class TABLE_COUNTER_SOURCE : public PERF_COUNTER_SOURCE {
 public:
  PERF_STATUS open_query(PERF_HANDLE* query) override;
  PERF_STATUS close_query(PERF_HANDLE query) override;
  PERF_STATUS add_counter(PERF_HANDLE query, const std::string& path,
                          PERF_HANDLE* counter) override;
  PERF_STATUS remove_counter(PERF_HANDLE counter) override;
  PERF_STATUS validate_path(const std::string& path) override;
  PERF_STATUS collect(PERF_HANDLE query) override;
  PERF_STATUS get_raw_value(PERF_HANDLE counter, PERF_RAW_COUNTER* raw) override;
  PERF_STATUS calculate(PERF_HANDLE counter, const PERF_RAW_COUNTER& newer,
                        const PERF_RAW_COUNTER* older, double* value,
                        PERF_STATUS* value_status) override;
  PERF_STATUS make_path(const COUNTER_PATH_ELEMENTS& elements, std::string* path) override;
  // The counters that the queries hold now, all queries together.
  size_t counter_count();

 protected:
  struct TABLE_COUNTER {
    PERF_HANDLE query = 0;
    std::string path;
    int kind = 0;  // what the subclass made of the path
    bool has_raw = false;
    PERF_RAW_COUNTER raw;
  };
  // 0 with the subclass's kind of counter when `path` names one that exists now;
  // PERF_CSTATUS_NO_INSTANCE with the kind when only its instance is missing now (the counter
  // can be added, and its readings carry that status while the instance is missing); any other
  // status when there is no such counter.
  virtual PERF_STATUS find_path(const std::string& path, int* kind) = 0;
  // Takes the readings of one collection into the counters' `raw` (and `has_raw`).
  virtual PERF_STATUS read_counters(const std::vector<TABLE_COUNTER*>& counters) = 0;
  // The value of a counter of this kind from its readings (see PERF_COUNTER_SOURCE::calculate).
  virtual PERF_STATUS compute(const TABLE_COUNTER& counter, const PERF_RAW_COUNTER& newer,
                              const PERF_RAW_COUNTER* older, double* value,
                              PERF_STATUS* value_status) = 0;

  std::mutex mutex_;

 private:
  PERF_HANDLE next_handle_ = 1;
  std::map<PERF_HANDLE, bool> queries_;
  std::map<PERF_HANDLE, TABLE_COUNTER> counters_;
};
