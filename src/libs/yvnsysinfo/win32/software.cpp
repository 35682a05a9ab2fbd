// The OS version record, system.uname, system.sw.arch and system.uptime on Windows.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <mutex>
#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/win32/host_win32.h"

namespace {

// Builds the Windows version record from the registry, or from GetVersionExW on releases before
// 6.2, and answers the name, architecture and uptime items. fill_os_version works on a record
// local to its caller, and read_os_version publishes it once under a lock; from then on callers
// share one pointer to static data that is not written again. The uname item joins that record
// with the native architecture, system metric flags and product information before formatting. The
// uptime item does not touch the registry: it builds a performance counter request and reduces the
// answer to one unsigned integer.
constexpr const char* VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* PRODUCT_OPTIONS_KEY = "System\\CurrentControlSet\\Control\\ProductOptions";
constexpr DWORD COMPUTER_NAME_CHARS = 256;
// Counted in wide characters, not bytes; it bounds the service pack text taken from the registry.
constexpr size_t SERVICE_PACK_CHARS = 128;
// The performance counter of the system's up time, by index.
constexpr int UPTIME_OBJECT_INDEX = 2;
constexpr int UPTIME_COUNTER_INDEX = 674;

// Opens a key below HKEY_LOCAL_MACHINE for reading. A failure is logged here, so callers just pass
// it on.
std::optional<REGISTRY_KEY> open_key(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, utf8_to_wide(name).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    yvn_log(LOG_LEVEL_DEBUG, "failed to open registry key '%s'", name);
    return std::nullopt;
  }
  return REGISTRY_KEY(key);
}

// A value's bytes: sized first, then read.
std::optional<std::vector<unsigned char>> read_registry_value(HKEY key, const wchar_t* name) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The two zero bytes past the reported size end a text that was stored without its terminator.
  // size still holds the stored length, so the second query cannot write into them; a value that
  // grew in between makes that query fail.
  std::vector<unsigned char> data(size + sizeof(wchar_t), 0);
  if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  return data;
}

std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  std::optional<std::vector<unsigned char>> data = read_registry_value(key, name);
  if (!data) {
    yvn_log(LOG_LEVEL_DEBUG, "failed to read registry value '%s'", wide_to_utf8(name).c_str());
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const wchar_t*>(data->data());
  // Stops at the first NUL within the buffer. "6.3" stored with its terminator takes 8 bytes, the
  // buffer is 10, so up to 5 characters are looked at and 3 are kept.
  return std::wstring(text, wcsnlen(text, data->size() / sizeof(wchar_t)));
}

// The type is checked as well as the status, because a value of another type that fits in four
// bytes would also be read successfully.
std::optional<DWORD> read_dword(HKEY key, const wchar_t* name) {
  DWORD value = 0, size = sizeof value, type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

// Fills the whole record by itself, including suite_mask, which the registry path leaves as it
// was.
bool fill_from_get_version(OS_VERSION* v) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;  // 284 bytes
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
#pragma GCC diagnostic pop
  v->major = info.dwMajorVersion;
  v->minor = info.dwMinorVersion;
  v->build = info.dwBuildNumber;
  v->platform_id = info.dwPlatformId;
  v->service_pack = wide_to_utf8(info.szCSDVersion);
  v->suite_mask = info.wSuiteMask;
  v->product_type = info.wProductType;
  return true;
}

// Fills a local record; false when a step fails.
bool fill_os_version(OS_VERSION* v) {
  std::optional<REGISTRY_KEY> key = open_key(VERSION_KEY);
  if (!key) return false;
  // Windows 10 and later keep "CurrentVersion" at 6.3 for old programs; the real numbers are
  // in the two DWORD values where present.
  std::optional<DWORD> major = read_dword(key->get(), L"CurrentMajorVersionNumber");
  std::optional<DWORD> minor = read_dword(key->get(), L"CurrentMinorVersionNumber");
  // Both numbers must be present; with one missing, the pair is taken from the text value instead,
  // so the two sources are never mixed.
  if (major && minor) {
    v->major = *major;
    v->minor = *minor;
  } else {
    std::optional<std::wstring> current = read_text(key->get(), L"CurrentVersion");
    if (!current) return false;
    // "6.1" has its dot at index 1, giving major 6 and minor 1. Without a dot the whole text is
    // the major number and the minor one is 0.
    size_t dot = current->find(L'.');
    v->major = static_cast<unsigned>(wcstoul(current->substr(0, dot).c_str(), nullptr, 10));
    v->minor = dot == std::wstring::npos
                   ? 0
                   : static_cast<unsigned>(wcstoul(current->c_str() + dot + 1, nullptr, 10));
  }
  // Version 6.1 leaves here and has its numbers overwritten by GetVersionExW; 6.2, 6.3 and 10.0 go
  // on with the registry.
  if (v->major < 6 || (v->major == 6 && v->minor < 2)) return fill_from_get_version(v);

  // A missing service pack is normal and leaves the field untouched, while a missing build number
  // below fails the whole record.
  if (std::optional<std::vector<unsigned char>> csd =
          read_registry_value(key->get(), L"CSDVersion")) {
    const auto* text = reinterpret_cast<const wchar_t*>(csd->data());
    v->service_pack = wide_to_utf8(std::wstring_view(
        text, wcsnlen(text, std::min(csd->size() / sizeof(wchar_t), SERVICE_PACK_CHARS))));
  }
  std::optional<std::wstring> build = read_text(key->get(), L"CurrentBuildNumber");
  if (!build) return false;
  v->build = static_cast<unsigned>(wcstoul(build->c_str(), nullptr, 10));
  key.reset();

  std::optional<REGISTRY_KEY> options = open_key(PRODUCT_OPTIONS_KEY);
  if (!options) return false;
  std::optional<std::wstring> type = read_text(options->get(), L"ProductType");
  if (!type) return false;
  if (*type == L"WinNT") {
    v->product_type = 1;
  } else if (*type == L"LenmanNT") {
    v->product_type = 2;
  } else if (*type == L"ServerNT") {
    v->product_type = 3;
  }
  v->platform_id = 2;
  return true;
}

// The native call reports the real machine to a 32-bit process on 64-bit Windows, where
// GetSystemInfo would describe the emulated one. It is looked up at run time, with GetSystemInfo
// as the fallback.
SYSTEM_INFO system_info() {
  SYSTEM_INFO info{};
  using GET_NATIVE_SYSTEM_INFO = void(WINAPI*)(LPSYSTEM_INFO);
  static const auto native = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 == nullptr
               ? nullptr
               : reinterpret_cast<GET_NATIVE_SYSTEM_INFO>(
                     reinterpret_cast<void (*)()>(GetProcAddress(kernel32, "GetNativeSystemInfo")));
  }();
  if (native != nullptr) {
    native(&info);
  } else {
    GetSystemInfo(&info);
  }
  return info;
}

// Gives no value when kernel32 lacks the function or the call fails, so the caller's field can
// stay unset.
std::optional<unsigned> product_info(const OS_VERSION& v) {
  using GET_PRODUCT_INFO = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, PDWORD);
  static const auto get = [] {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 == nullptr ? nullptr
                               : reinterpret_cast<GET_PRODUCT_INFO>(reinterpret_cast<void (*)()>(
                                     GetProcAddress(kernel32, "GetProductInfo")));
  }();
  DWORD type = 0;
  if (get == nullptr || !get(v.major, v.minor, 0, 0, &type)) return std::nullopt;
  return type;
}

}  // namespace

// Returns nullptr on failure and leaves filled false, so the next call tries again. The pointer
// stays valid for the life of the process and must not be freed.
const OS_VERSION* read_os_version() {
  static std::mutex lock;
  static OS_VERSION record;
  static std::atomic<bool> filled{false};
  // The acquire pairs with the release store below: a thread that sees true also sees the complete
  // record, without taking the lock.
  if (filled.load(std::memory_order_acquire)) return &record;
  std::lock_guard<std::mutex> guard(lock);
  // Checked again because another thread may have filled the record while this one waited. The
  // mutex already gives the ordering, so a relaxed load is enough.
  if (!filled.load(std::memory_order_relaxed)) {
    OS_VERSION local;
    // Working on a local keeps a half-filled record out of the shared one. A major number of 0 is
    // what wcstoul gives for unreadable text, so it counts as failure.
    if (!fill_os_version(&local) || local.major == 0) return nullptr;
    record = std::move(local);
    filled.store(true, std::memory_order_release);
  }
  return &record;
}

int metric_system_uname(const ITEM_REQUEST&, ITEM_RESULT& result) {
  wchar_t computer[COMPUTER_NAME_CHARS];
  DWORD size = COMPUTER_NAME_CHARS;
  std::string computer_name;
  // On success size is the length without the terminator. On failure the name stays empty and the
  // item still goes on.
  if (GetComputerNameW(computer, &size))
    computer_name = wide_to_utf8(std::wstring_view(computer, size));

  const OS_VERSION* version = read_os_version();
  if (version == nullptr) {
    result_set_message(&result, "Cannot retrieve system version.");
    return METRIC_FAIL;
  }
  PRODUCT_FACTS facts;
  facts.processor_architecture = system_info().wProcessorArchitecture;
  facts.media_center = GetSystemMetrics(87) != 0;
  facts.starter = GetSystemMetrics(88) != 0;
  facts.tablet_pc = GetSystemMetrics(86) != 0;
  facts.server_r2 = GetSystemMetrics(89) != 0;
  if (version->major >= 6) facts.product_info = product_info(*version);
  result_set_string(&result, format_windows_uname(computer_name, *version, facts));
  return METRIC_OK;
}

int metric_system_sw_arch(const ITEM_REQUEST&, ITEM_RESULT& result) {
  const char* arch = arch_name(system_info().wProcessorArchitecture);
  if (arch == nullptr) return METRIC_FAIL;
  result_set_string(&result, arch);
  return METRIC_OK;
}

int metric_system_uptime(const ITEM_REQUEST&, ITEM_RESULT& result) {
  ITEM_REQUEST counter;
  counter.key_name = "perf_counter";
  // Builds the path from indexes, here "\2\674", which do not depend on the display language as
  // counter names do.
  push_request_param(&counter, yvn_format("\\%d\\%d", UPTIME_OBJECT_INDEX, UPTIME_COUNTER_INDEX));
  if (metric_perf_counter(counter, result) != METRIC_OK) return METRIC_FAIL;
  // The pointer refers to data of result, so the number is copied out before result is freed and
  // set again with nothing but the integer.
  const uint64_t* seconds = get_result_uint(&result);
  if (seconds == nullptr) return METRIC_FAIL;
  const uint64_t value = *seconds;
  free_item_result(&result);
  result_set_uint(&result, value);
  return METRIC_OK;
}
