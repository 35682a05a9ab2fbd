// The system's counters on Windows, through the Performance Data Helper (PDH). Paths are UTF-8
// inside and UTF-16 at the calls.
#include <windows.h>
// After windows.h, which they build on.
#include <pdh.h>
#include <pdhmsg.h>

#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnperfmon/perfmon.h"

namespace {

// Format of computed values: a double without the cap at 100 (PDH_FMT_DOUBLE | PDH_FMT_NOCAP100).
constexpr DWORD VALUE_FORMAT = 0x8200;
constexpr DWORD COUNTER_NAME_MAX = 1024;
constexpr DWORD PATH_MAX_WIDE = 2048;

PDH_HQUERY to_query(PERF_HANDLE handle) { return reinterpret_cast<PDH_HQUERY>(handle); }
PDH_HCOUNTER to_counter(PERF_HANDLE handle) { return reinterpret_cast<PDH_HCOUNTER>(handle); }
PERF_STATUS to_status(PDH_STATUS status) { return static_cast<PERF_STATUS>(status); }

int64_t filetime_value(const FILETIME& time) {
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

FILETIME to_filetime(int64_t value) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
  return time;
}

// Counter types whose value comes from one reading. Every other type is a rate or an average
// over an interval and needs an older reading.
constexpr DWORD single_reading_types[] = {
    0x00000000,  // PERF_COUNTER_RAWCOUNT_HEX
    0x00000100,  // PERF_COUNTER_LARGE_RAWCOUNT_HEX
    0x00000B00,  // PERF_COUNTER_TEXT
    0x00010000,  // PERF_COUNTER_RAWCOUNT
    0x00010100,  // PERF_COUNTER_LARGE_RAWCOUNT
    0x20020400,  // PERF_RAW_FRACTION
    0x20020500,  // PERF_LARGE_RAW_FRACTION
    0x30240500,  // PERF_ELAPSED_TIME
    0x40000200,  // PERF_COUNTER_NODATA
};

bool needs_older_reading(DWORD type) {
  for (DWORD single : single_reading_types) {
    if (type == single) return false;
  }
  return true;
}

PDH_RAW_COUNTER to_pdh_raw(const PERF_RAW_COUNTER& raw) {
  PDH_RAW_COUNTER pdh{};
  pdh.CStatus = raw.status;
  pdh.TimeStamp = to_filetime(raw.timestamp);
  pdh.FirstValue = raw.first_value;
  pdh.SecondValue = raw.second_value;
  pdh.MultiCount = raw.multi_count;
  return pdh;
}

class PDH_COUNTER_SOURCE : public PERF_COUNTER_SOURCE {
 public:
  PERF_STATUS open_query(PERF_HANDLE* query) override {
    PDH_HQUERY handle = nullptr;
    const PDH_STATUS status = PdhOpenQueryW(nullptr, 0, &handle);
    if (status == ERROR_SUCCESS) *query = reinterpret_cast<PERF_HANDLE>(handle);
    return to_status(status);
  }
  PERF_STATUS close_query(PERF_HANDLE query) override {
    return to_status(PdhCloseQuery(to_query(query)));
  }
  PERF_STATUS add_counter(PERF_HANDLE query, const std::string& path,
                          PERF_HANDLE* counter) override {
    PDH_HCOUNTER handle = nullptr;
    const std::wstring wide = utf8_to_wide(path);
    const PDH_STATUS status = PdhAddCounterW(to_query(query), wide.c_str(), 0, &handle);
    // With PDH_CSTATUS_NO_INSTANCE the counter is in the query all the same: its handle is
    // passed on, so that the caller keeps it or removes it.
    if (handle != nullptr) *counter = reinterpret_cast<PERF_HANDLE>(handle);
    return to_status(status);
  }
  PERF_STATUS remove_counter(PERF_HANDLE counter) override {
    return to_status(PdhRemoveCounter(to_counter(counter)));
  }
  PERF_STATUS validate_path(const std::string& path) override {
    const std::wstring wide = utf8_to_wide(path);
    return to_status(PdhValidatePathW(wide.c_str()));
  }
  PERF_STATUS collect(PERF_HANDLE query) override {
    return to_status(PdhCollectQueryData(to_query(query)));
  }
  PERF_STATUS get_raw_value(PERF_HANDLE counter, PERF_RAW_COUNTER* raw) override {
    PDH_RAW_COUNTER pdh{};
    DWORD type = 0;
    const PDH_STATUS status = PdhGetRawCounterValue(to_counter(counter), &type, &pdh);
    if (status == ERROR_SUCCESS) {
      raw->counter_type = type;
      raw->status = pdh.CStatus;
      raw->timestamp = filetime_value(pdh.TimeStamp);
      raw->first_value = pdh.FirstValue;
      raw->second_value = pdh.SecondValue;
      raw->multi_count = pdh.MultiCount;
    }
    return to_status(status);
  }
  PERF_STATUS calculate(PERF_HANDLE counter, const PERF_RAW_COUNTER& newer,
                        const PERF_RAW_COUNTER* older, double* value,
                        PERF_STATUS* value_status) override {
    PDH_RAW_COUNTER pdh_newer = to_pdh_raw(newer);
    // Without an older reading: a rate has no value yet, as PDH itself would answer; a counter of
    // one reading is given its reading twice, since the second one is not used (and some PDH
    // implementations read it even when it is left out).
    if (older == nullptr && needs_older_reading(newer.counter_type)) {
      *value = 0.0;
      *value_status = PERF_CSTATUS_INVALID_DATA;
      return 0;
    }
    PDH_RAW_COUNTER pdh_older = older != nullptr ? to_pdh_raw(*older) : pdh_newer;
    PDH_FMT_COUNTERVALUE formatted{};
    const PDH_STATUS status = PdhCalculateCounterFromRawValue(to_counter(counter), VALUE_FORMAT,
                                                              &pdh_newer, &pdh_older, &formatted);
    if (status == ERROR_SUCCESS) {
      *value = formatted.doubleValue;
      *value_status = formatted.CStatus;
    }
    return to_status(status);
  }
  PERF_STATUS lookup_name(unsigned index, std::string* name) override {
    wchar_t buffer[COUNTER_NAME_MAX];
    DWORD size = COUNTER_NAME_MAX;
    const PDH_STATUS status = PdhLookupPerfNameByIndexW(nullptr, index, buffer, &size);
    if (status == ERROR_SUCCESS) *name = wide_to_utf8(buffer);
    return to_status(status);
  }
  PERF_STATUS make_path(const COUNTER_PATH_ELEMENTS& elements, std::string* path) override {
    std::wstring machine = utf8_to_wide(elements.machine);
    std::wstring object = utf8_to_wide(elements.object);
    std::wstring instance = elements.instance ? utf8_to_wide(*elements.instance) : L"";
    std::wstring counter = utf8_to_wide(elements.counter);
    PDH_COUNTER_PATH_ELEMENTS_W pdh{};
    pdh.szMachineName = elements.machine.empty() ? nullptr : machine.data();
    pdh.szObjectName = object.data();
    pdh.szInstanceName = elements.instance ? instance.data() : nullptr;
    pdh.szParentInstance = nullptr;
    pdh.dwInstanceIndex = static_cast<DWORD>(-1);
    pdh.szCounterName = counter.data();
    wchar_t buffer[PATH_MAX_WIDE];
    DWORD size = PATH_MAX_WIDE;
    const PDH_STATUS status = PdhMakeCounterPathW(&pdh, buffer, &size, 0);
    if (status == ERROR_SUCCESS) *path = wide_to_utf8(buffer);
    return to_status(status);
  }
};

}  // namespace

PERF_COUNTER_SOURCE& system_counter_source() {
  static PDH_COUNTER_SOURCE source;
  return source;
}

const char* pdh_error_text(PERF_STATUS status) { return module_error_text(status, "PDH.DLL"); }

int system_processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}
