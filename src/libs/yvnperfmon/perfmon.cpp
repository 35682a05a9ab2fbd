// The counter path helpers and the query wrappers over the current counter source.
#include "yvnperfmon/perfmon.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

// Parses and builds counter paths, turns index numbers in them into names, and wraps the calls to
// the current counter source with logging. The wrappers fetch that source through
// counter_source(), which reads this pointer and falls back to the system's source when it is
// null. Handles belong to the source that gave them, so the pointer must not change while a query
// is open. calculate_counter_value runs the whole sequence by itself: open, add, collect, read,
// calculate and, for a rate, a second round.
std::atomic<PERF_COUNTER_SOURCE*> installed_source{nullptr};

// Name look-ups by index are cut at this many characters, as the system's buffer is.
constexpr size_t COUNTER_NAME_MAX = 1024;

// One thread's names by index; it only grows.
using NAME_CACHE = std::vector<std::pair<unsigned, std::string>>;

// Every thread's cache lives until the process ends, reached through a plain thread_local
// pointer: on the MinGW runtime a thread_local object with a destructor can crash the thread at
// its end. The list is never destroyed, so no thread still running at exit loses its cache.
NAME_CACHE& thread_name_cache() {
  // The pointer is null on a thread's first call, which adds a cache to the shared list. List
  // elements do not move when others are added, so the pointers held by other threads stay valid.
  thread_local NAME_CACHE* mine = nullptr;
  if (mine == nullptr) {
    static std::mutex& caches_mutex = *new std::mutex;
    static std::list<NAME_CACHE>& caches = *new std::list<NAME_CACHE>;
    // The lock covers just the growth of the list; a cache is afterwards used by its own thread
    // without one.
    std::lock_guard lock(caches_mutex);
    mine = &caches.emplace_back();
  }
  return *mine;
}

bool is_all_digits(const std::string& text) {
  // all_of is true for an empty range, so empty text has to be ruled out separately.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_or_new(PERF_STATUS status) {
  return status == PERF_CSTATUS_VALID_DATA || status == PERF_CSTATUS_NEW_DATA;
}

}  // namespace

void PERF_COUNTER_SOURCE::pause_between_readings() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

PERF_COUNTER_SOURCE& counter_source() {
  PERF_COUNTER_SOURCE* source = installed_source.load();
  return source != nullptr ? *source : system_counter_source();
}

void set_counter_source(PERF_COUNTER_SOURCE* source) { installed_source = source; }

// Cuts the path from both ends: machine from the front, counter from the back, then object and
// instance from what is left. The parts are gathered in a local, so *elements is untouched on
// FAIL.
int parse_counter_path(std::string_view path, COUNTER_PATH_ELEMENTS* elements) {
  COUNTER_PATH_ELEMENTS parts;
  if (path.starts_with("\\\\")) {
    // For `\\pc\Processor(0)\% Processor Time` end is 4, the machine is "pc", and the rest keeps
    // its leading backslash for the check below. An end of 2 means an empty machine name.
    const size_t end = path.find('\\', 2);
    if (end == std::string_view::npos || end == 2) return FAIL;
    parts.machine = std::string(path.substr(2, end - 2));
    path.remove_prefix(end);
  }
  if (!path.starts_with('\\')) return FAIL;
  path.remove_prefix(1);

  // The counter is what follows the last backslash; counter names may hold '(' and '/'.
  const size_t last = path.rfind('\\');
  if (last == std::string_view::npos || last + 1 == path.size()) return FAIL;
  parts.counter = std::string(path.substr(last + 1));
  std::string_view object = path.substr(0, last);

  // The instance runs from the first '(' to the closing ')' at the very end, so it may itself hold
  // brackets or backslashes. In "Processor(0)" open is 9 and the size 12, which leaves 12 - 9 - 2
  // = 1 character, "0". Empty brackets give an instance that is present but empty.
  const size_t open = object.find('(');
  if (open != std::string_view::npos) {
    if (!object.ends_with(')')) return FAIL;
    parts.instance = std::string(object.substr(open + 1, object.size() - open - 2));
    object = object.substr(0, open);
  }
  // With the instance cut off, a backslash or bracket still in the object name means a malformed
  // path.
  if (object.empty() || object.find_first_of("\\()") != std::string_view::npos) return FAIL;
  parts.object = std::string(object);
  *elements = std::move(parts);
  return SUCCEED;
}

std::string counter_path_text(const COUNTER_PATH_ELEMENTS& elements) {
  std::string path;
  if (!elements.machine.empty()) path += "\\\\" + elements.machine;
  path += "\\" + elements.object;
  // Tests for presence, not for emptiness, so that "()" survives parsing and rebuilding.
  if (elements.instance) path += "(" + *elements.instance + ")";
  path += "\\" + elements.counter;
  return path;
}

PERF_STATUS make_counter_path(const char* caller, const COUNTER_PATH_ELEMENTS& elements,
                              std::string& path) {
  // Built apart from `path`, which must keep its old text for the error message and for the caller
  // on failure.
  std::string made;
  PERF_STATUS status = counter_source().make_path(elements, &made);
  // One byte of the limit is kept for a terminator: 2047 bytes pass, 2048 fail.
  if (status == 0 && made.size() >= PERF_COUNTER_PATH_MAX) status = PERF_MORE_DATA;
  if (status != 0) {
    yvn_log(LOG_LEVEL_ERROR, "%s(): cannot make counterpath '%s': %s", caller, path.c_str(),
            pdh_error_text(status));
    return status;
  }
  path = std::move(made);
  return 0;
}

PERF_STATUS open_pdh_query(const char* caller, PERF_HANDLE* query) {
  const PERF_STATUS status = counter_source().open_query(query);
  if (status != 0) {
    yvn_log(LOG_LEVEL_ERROR, "%s(): call to PdhOpenQuery() failed: %s", caller,
            pdh_error_text(status));
  }
  return status;
}

PERF_STATUS add_pdh_counter(const char* caller, int* counter_status, PERF_HANDLE query,
                            const std::string& counterpath, PERF_HANDLE* handle) {
  PERF_COUNTER_SOURCE& source = counter_source();
  PERF_STATUS status = 0;
  // A handle that is already set skips the adding, so a repeated call just checks whether the path
  // is valid now.
  if (*handle == 0) status = source.add_counter(query, counterpath, handle);
  if (status == 0) status = source.validate_path(counterpath);
  if (status != 0) {
    // add_counter may have set the handle while reporting PERF_CSTATUS_NO_INSTANCE; such a counter
    // is taken out again, since a missing instance counts as failure here. The handle is cleared
    // only if the removal worked, so a counter still in the query is not lost track of.
    if (*handle != 0 && source.remove_counter(*handle) == 0) *handle = 0;
    if (counter_status != nullptr) *counter_status = COUNTER_UNSUPPORTED;
    yvn_log(LOG_LEVEL_DEBUG, "%s(): unable to add PerfCounter '%s': %s", caller,
            counterpath.c_str(), pdh_error_text(status));
    return status;
  }
  if (counter_status != nullptr) *counter_status = COUNTER_ADDED;
  yvn_log(LOG_LEVEL_DEBUG, "%s(): PerfCounter '%s' successfully added", caller,
          counterpath.c_str());
  return 0;
}

PERF_STATUS collect_pdh_query(const char* caller, const std::string& counterpath,
                              PERF_HANDLE query) {
  const PERF_STATUS status = counter_source().collect(query);
  if (status != 0) {
    yvn_log(LOG_LEVEL_DEBUG, "%s(): cannot collect data '%s': %s", caller, counterpath.c_str(),
            pdh_error_text(status));
  }
  return status;
}

PERF_STATUS get_raw_counter_value(const char* caller, const std::string& counterpath,
                                  PERF_HANDLE handle, PERF_RAW_COUNTER* raw) {
  PERF_STATUS status = counter_source().get_raw_value(handle, raw);
  // The call can succeed while the reading is bad; its own status then becomes the result. New
  // data has the nonzero code 1 but leaves the result at 0.
  if (status == 0 && !is_valid_or_new(raw->status)) status = raw->status;
  if (status != 0) {
    yvn_log(LOG_LEVEL_DEBUG, "%s(): cannot get counter value '%s': %s", caller, counterpath.c_str(),
            pdh_error_text(status));
  }
  return status;
}

namespace {

// A private query of calculate_counter_value; closing it takes its counters with it.
class PRIVATE_QUERY {
 public:
  explicit PRIVATE_QUERY(PERF_COUNTER_SOURCE& source) : source_(source) {}
  ~PRIVATE_QUERY() {
    // The handle is still 0 when opening the query failed, and then there is nothing to close.
    if (handle != 0) source_.close_query(handle);
  }
  PRIVATE_QUERY(const PRIVATE_QUERY&) = delete;
  PRIVATE_QUERY& operator=(const PRIVATE_QUERY&) = delete;
  PERF_HANDLE handle = 0;

 private:
  PERF_COUNTER_SOURCE& source_;
};

// One reading of the counter; the value from it and the older reading (nullptr: none).
PERF_STATUS read_and_calculate(const char* caller, const std::string& counterpath,
                               PERF_HANDLE query, PERF_HANDLE counter, PERF_RAW_COUNTER* reading,
                               const PERF_RAW_COUNTER* older, double* value) {
  PERF_STATUS status = collect_pdh_query(caller, counterpath, query);
  if (status == 0) status = get_raw_counter_value(caller, counterpath, counter, reading);
  if (status != 0) return status;
  PERF_STATUS value_status = 0;
  status = counter_source().calculate(counter, *reading, older, value, &value_status);
  // A failed call outranks the value's own status. That second status is how a rate without an
  // older reading reports PERF_CSTATUS_INVALID_DATA to calculate_counter_value.
  return status != 0 ? status : value_status;
}

}  // namespace

PERF_STATUS calculate_counter_value(const char* caller, const std::string& counterpath,
                                    double* value) {
  PERF_COUNTER_SOURCE& source = counter_source();
  // Declared before the query is opened so that each return below closes it, along with its
  // counter.
  PRIVATE_QUERY query(source);
  PERF_STATUS status = open_pdh_query(caller, &query.handle);
  if (status != 0) return status;
  PERF_HANDLE counter = 0;
  status = add_pdh_counter(caller, nullptr, query.handle, counterpath, &counter);
  if (status != 0) return status;

  // Both readings live here because the first must outlast the second collection, which overwrites
  // what the source has stored.
  PERF_RAW_COUNTER first;
  PERF_RAW_COUNTER second;
  double computed = 0.0;
  status =
      read_and_calculate(caller, counterpath, query.handle, counter, &first, nullptr, &computed);
  if (status == PERF_CSTATUS_INVALID_DATA) {
    // A rate: it takes a second reading to compute one.
    source.pause_between_readings();
    status =
        read_and_calculate(caller, counterpath, query.handle, counter, &second, &first, &computed);
  }
  // PERF_CSTATUS_NEW_DATA is a success with a nonzero code, and would otherwise be taken for a
  // failure below. *value is written only after this check.
  if (status == PERF_CSTATUS_NEW_DATA) status = 0;
  if (status != 0) {
    yvn_log(LOG_LEVEL_DEBUG, "%s(): cannot calculate counter value '%s': %s", caller,
            counterpath.c_str(), pdh_error_text(status));
    return status;
  }
  *value = computed;
  return 0;
}

std::string get_counter_name(unsigned index) {
  NAME_CACHE& cache = thread_name_cache();

  yvn_log(LOG_LEVEL_DEBUG, "In %s() pdhIndex:%u", "get_counter_name", index);
  for (const auto& [known, name] : cache) {
    if (known == index) {
      yvn_log(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
      return name;
    }
  }
  std::string name;
  const PERF_STATUS status = counter_source().lookup_name(index, &name);
  // A failed look-up is not cached, so the next call for this index asks the source again.
  if (status != 0) {
    yvn_log(LOG_LEVEL_ERROR, "PdhLookupPerfNameByIndex() failed: %s", pdh_error_text(status));
    yvn_log(LOG_LEVEL_DEBUG, "End of %s():FAIL", "get_counter_name");
    return "UnknownPerformanceCounter";
  }
  // At most 1023 characters are kept, which leaves room for a terminator within the limit.
  if (name.size() >= COUNTER_NAME_MAX) name.resize(COUNTER_NAME_MAX - 1);
  cache.emplace_back(index, std::move(name));
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():SUCCEED", "get_counter_name");
  return cache.back().second;
}

int check_counter_path(std::string& counterpath) {
  COUNTER_PATH_ELEMENTS elements;
  if (parse_counter_path(counterpath, &elements) != SUCCEED) {
    yvn_log(LOG_LEVEL_ERROR, "cannot parse counter path '%s': %s", counterpath.c_str(),
            "not of the form \\object[(instance)]\\counter");
    return FAIL;
  }
  // Object and counter are judged separately, and a name with a single non-digit is left alone. On
  // Linux `\238(0)\6` becomes `\Processor(0)\% Processor Time`; machine and instance pass through
  // unchanged.
  const bool object_number = is_all_digits(elements.object);
  const bool counter_number = is_all_digits(elements.counter);
  if (!object_number && !counter_number) return SUCCEED;

  if (object_number)
    elements.object = get_counter_name(std::strtoul(elements.object.c_str(), nullptr, 10));
  if (counter_number)
    elements.counter = get_counter_name(std::strtoul(elements.counter.c_str(), nullptr, 10));

  // The parts are copies, so counterpath can serve as the output, and it keeps its original text
  // if this fails.
  if (make_counter_path("check_counter_path", elements, counterpath) != 0) return FAIL;
  yvn_log(LOG_LEVEL_DEBUG, "counter path converted to '%s'", counterpath.c_str());
  return SUCCEED;
}
