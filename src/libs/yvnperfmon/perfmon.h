// Performance counters through a small interface of our own (PERF_COUNTER_SOURCE): the system's
// counters (PDH on Windows, /proc on Linux) or an in-memory fake for tests, and the wrappers over
// it that the counter registry and the counter items call. Counter paths are UTF-8 throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Status codes, with the values the system's counter library gives them.
using PERF_STATUS = uint32_t;
constexpr PERF_STATUS PERF_CSTATUS_VALID_DATA = 0x00000000;
constexpr PERF_STATUS PERF_CSTATUS_NEW_DATA = 0x00000001;
constexpr PERF_STATUS PERF_CSTATUS_NO_INSTANCE = 0x800007D1;
constexpr PERF_STATUS PERF_MORE_DATA = 0x800007D2;
constexpr PERF_STATUS PERF_NO_DATA = 0x800007D5;
constexpr PERF_STATUS PERF_CALC_NEGATIVE_DENOMINATOR = 0x800007D6;
constexpr PERF_STATUS PERF_CSTATUS_NO_OBJECT = 0xC0000BB8;
constexpr PERF_STATUS PERF_CSTATUS_NO_COUNTER = 0xC0000BB9;
constexpr PERF_STATUS PERF_CSTATUS_INVALID_DATA = 0xC0000BBA;
constexpr PERF_STATUS PERF_INVALID_HANDLE = 0xC0000BBC;
constexpr PERF_STATUS PERF_INVALID_ARGUMENT = 0xC0000BBD;
constexpr PERF_STATUS PERF_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0;

// Counter states, written by add_pdh_counter and by the registry.
constexpr int COUNTER_UNSUPPORTED = 0;
constexpr int COUNTER_ADDED = 1;
constexpr int COUNTER_NEEDS_SECOND_SAMPLE = 2;
constexpr int COUNTER_ACTIVE = 3;

// Counter paths are built and checked in buffers of this many bytes.
constexpr size_t PERF_COUNTER_PATH_MAX = 2048;

// A query or a counter of the source; 0 is none.
using PERF_HANDLE = uintptr_t;

// One raw reading, as the system's counter library gives it.
struct PERF_RAW_COUNTER {
  PERF_STATUS status = 0;
  int64_t timestamp = 0;  // 100 ns units
  int64_t first_value = 0;
  int64_t second_value = 0;
  uint32_t multi_count = 0;
  uint32_t counter_type = 0;  // the system's type of the counter (PERF_* type bits), 0 if unknown
};

// The parts of a counter path "[\\machine]\object[(instance)]\counter".
struct COUNTER_PATH_ELEMENTS {
  std::string machine;  // without the leading "\\"; empty for the local computer
  std::string object;
  std::optional<std::string> instance;  // "parent/instance#index" as written, without brackets
  std::string counter;
};

// Where counters come from. Every call returns a PERF_STATUS (0 for success) and must be safe to
// call from several threads at once. Implementations: the system's (win32/, posix/) and the
// tests' FAKE_COUNTER_SOURCE (tests/fakes/perfmon_fake.h).
class PERF_COUNTER_SOURCE {
 public:
  virtual ~PERF_COUNTER_SOURCE() = default;
  virtual PERF_STATUS open_query(PERF_HANDLE* query) = 0;
  virtual PERF_STATUS close_query(PERF_HANDLE query) = 0;
  // Sets *counter whenever the counter went into the query: on success, and with
  // PERF_CSTATUS_NO_INSTANCE for an instance that does not exist yet.
  virtual PERF_STATUS add_counter(PERF_HANDLE query, const std::string& path,
                                  PERF_HANDLE* counter) = 0;
  virtual PERF_STATUS remove_counter(PERF_HANDLE counter) = 0;
  virtual PERF_STATUS validate_path(const std::string& path) = 0;
  // Takes one reading of every counter of the query.
  virtual PERF_STATUS collect(PERF_HANDLE query) = 0;
  virtual PERF_STATUS get_raw_value(PERF_HANDLE counter, PERF_RAW_COUNTER* raw) = 0;
  // The value from the newer reading and, for rates, the older one (nullptr: none), as a double
  // without the 100 cap. The call's status is returned; the value's own status goes to
  // `value_status`.
  virtual PERF_STATUS calculate(PERF_HANDLE counter, const PERF_RAW_COUNTER& newer,
                                const PERF_RAW_COUNTER* older, double* value,
                                PERF_STATUS* value_status) = 0;
  // The system's (localised) name of the object or counter with this index.
  virtual PERF_STATUS lookup_name(unsigned index, std::string* name) = 0;
  virtual PERF_STATUS make_path(const COUNTER_PATH_ELEMENTS& elements, std::string* path) = 0;
  // What calculate_counter_value waits between the two readings of a rate: one second.
  virtual void pause_between_readings();
};

// The system's counters (win32/ or posix/ side).
PERF_COUNTER_SOURCE& system_counter_source();
// The source every wrapper below uses: the system's unless a test has put another in place.
PERF_COUNTER_SOURCE& counter_source();
// Puts `source` in place of the system's (nullptr: back to the system's). Only while no other
// thread uses counters; the source must outlive its use.
void set_counter_source(PERF_COUNTER_SOURCE* source);

// "[0x%08lX] " and the counter library's message for `status`.
const char* pdh_error_text(PERF_STATUS status);

// The number of processors the system reports.
int system_processor_count();

// SUCCEED with the parts in *elements, or FAIL for a text that is not a counter path. Our own
// parser: the system's parser is not usable everywhere.
int parse_counter_path(std::string_view path, COUNTER_PATH_ELEMENTS* elements);
// The path text of the parts.
std::string counter_path_text(const COUNTER_PATH_ELEMENTS& elements);

// The wrappers. Each logs its failure with `caller` as the operation's name and returns the status.

// Builds the path of `elements` into `path` (at most PERF_COUNTER_PATH_MAX - 1 bytes). On failure
// logs "%s(): cannot make counterpath '%s': %s" with the text `path` held on entry.
PERF_STATUS make_counter_path(const char* caller, const COUNTER_PATH_ELEMENTS& elements,
                              std::string& path);
// Opens a query; logs "%s(): call to PdhOpenQuery() failed: %s" at LOG_LEVEL_ERROR on failure.
PERF_STATUS open_pdh_query(const char* caller, PERF_HANDLE* query);
// Adds `counterpath` to `query` when `*handle` is 0, then validates the path. On failure the
// counter leaves the query (handle 0) and *counter_status becomes COUNTER_UNSUPPORTED, else
// COUNTER_ADDED (`counter_status` may be nullptr).
PERF_STATUS add_pdh_counter(const char* caller, int* counter_status, PERF_HANDLE query,
                            const std::string& counterpath, PERF_HANDLE* handle);
PERF_STATUS collect_pdh_query(const char* caller, const std::string& counterpath,
                              PERF_HANDLE query);
// A reading whose own status is neither valid nor new data fails with that status.
PERF_STATUS get_raw_counter_value(const char* caller, const std::string& counterpath,
                                  PERF_HANDLE handle, PERF_RAW_COUNTER* raw);
// One value of a counter that is not registered: a private query, one reading, and for a rate a
// second reading a second later.
PERF_STATUS calculate_counter_value(const char* caller, const std::string& counterpath,
                                    double* value);

// The system's name of the counter or object with this index, cached per thread;
// "UnknownPerformanceCounter" after logging at LOG_LEVEL_ERROR when there is none.
std::string get_counter_name(unsigned index);

// Checks a counter path and, where its object or counter is given by number, puts in the
// system's name for that number (rewriting `counterpath`). SUCCEED, or FAIL after logging at
// LOG_LEVEL_ERROR.
int check_counter_path(std::string& counterpath);
