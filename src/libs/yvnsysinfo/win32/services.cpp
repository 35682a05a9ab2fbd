// service_state and services on Windows, through the service manager.
#include <windows.h>

#include <string_view>
#include <vector>

#include "yvnbase/win32/handles.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/wide.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

constexpr DWORD KEY_NAME_CHARS = 2048;
constexpr uint64_t STATE_UNKNOWN = 7;
constexpr uint64_t STATE_NO_SERVICE = 255;

// These numbers are what the item reports, and they differ from the Windows constants: a running
// service is 0 here but 4 in Windows.
uint64_t state_code(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return 0;
    case SERVICE_PAUSED:
      return 1;
    case SERVICE_START_PENDING:
      return 2;
    case SERVICE_PAUSE_PENDING:
      return 3;
    case SERVICE_CONTINUE_PENDING:
      return 4;
    case SERVICE_STOP_PENDING:
      return 5;
    case SERVICE_STOPPED:
      return 6;
    default:
      return STATE_UNKNOWN;
  }
}

// The start-type filter: 0 for none, else the start type; -1 for an unknown name.
int start_type_filter(std::string_view type) {
  // Zero is free to mean no filter, since it is the boot start type, which belongs to drivers and
  // has no name here.
  if (type.empty() || type == "all") return 0;
  if (type == "automatic") return SERVICE_AUTO_START;
  if (type == "manual") return SERVICE_DEMAND_START;
  if (type == "disabled") return SERVICE_DISABLED;
  return -1;
}

// The state filter as bits (stopped 1, start pending 2, ... paused 64), or 0 for an unknown name.
unsigned state_filter(std::string_view state) {
  // All seven bits together make 127. Started is everything but stopped, 127 - 1 = 126, so a
  // paused or pending service counts as started.
  if (state.empty() || state == "all") return 127;
  if (state == "stopped") return 1;
  if (state == "started") return 126;
  if (state == "start_pending") return 2;
  if (state == "stop_pending") return 4;
  if (state == "running") return 8;
  if (state == "continue_pending") return 16;
  if (state == "pause_pending") return 32;
  if (state == "paused") return 64;
  return 0;
}

// The bits must agree with those of state_filter. A paused service gives 64, and 64 & 126 is not
// zero, so it passes as started; a stopped one gives 1 and does not. An unknown state has no bit
// and passes no filter.
unsigned state_bit(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return 1;
    case SERVICE_START_PENDING:
      return 2;
    case SERVICE_STOP_PENDING:
      return 4;
    case SERVICE_RUNNING:
      return 8;
    case SERVICE_CONTINUE_PENDING:
      return 16;
    case SERVICE_PAUSE_PENDING:
      return 32;
    case SERVICE_PAUSED:
      return 64;
    default:
      return 0;
  }
}

// The handle needs the right to query the configuration. A service whose configuration cannot be
// read does not pass, except without a filter, when nothing is read.
bool start_type_passes(SC_HANDLE service, int filter) {
  if (filter == 0) return true;
  DWORD needed = 0;
  // Called without a buffer to learn the size, which covers the structure and the strings stored
  // behind it.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
  return static_cast<int>(config->dwStartType) == filter;
}

}  // namespace

int metric_service_state(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) != 1) return METRIC_FAIL;
  std::string_view name = request_param_or_empty(request, 0);
  if (name.empty()) return METRIC_FAIL;
  SERVICE_HANDLE manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
  if (!manager) return METRIC_FAIL;

  const std::wstring wide = utf8_to_wide(name);
  SERVICE_HANDLE service(OpenServiceW(manager.get(), wide.c_str(), SERVICE_QUERY_STATUS));
  // The error is saved at once, because later calls may overwrite it and the choice between the
  // two codes below depends on it.
  DWORD error = service ? ERROR_SUCCESS : GetLastError();
  if (!service && error == ERROR_SERVICE_DOES_NOT_EXIST) {
    // Perhaps a display name: find its key name.
    wchar_t key_name[KEY_NAME_CHARS];
    DWORD size = KEY_NAME_CHARS;
    // When no display name matches either, the saved error stays as it was and the answer is 255.
    if (GetServiceKeyNameW(manager.get(), wide.c_str(), key_name, &size)) {
      service.reset(OpenServiceW(manager.get(), key_name, SERVICE_QUERY_STATUS));
      error = service ? ERROR_SUCCESS : GetLastError();
    }
  }
  if (!service) {
    // Only a service that does not exist is 255; one the agent may not open is of unknown state.
    result_set_uint(&result,
                    error == ERROR_SERVICE_DOES_NOT_EXIST ? STATE_NO_SERVICE : STATE_UNKNOWN);
    return METRIC_OK;
  }
  SERVICE_STATUS status;
  result_set_uint(&result, QueryServiceStatus(service.get(), &status)
                               ? state_code(status.dwCurrentState)
                               : STATE_UNKNOWN);
  return METRIC_OK;
}

int metric_services(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 3) return METRIC_FAIL;
  const int type_filter = start_type_filter(request_param_or_empty(request, 0));
  const unsigned states = state_filter(request_param_or_empty(request, 1));
  const std::string exclude(request_param_or_empty(request, 2));
  // An unknown filter name fails the item instead of giving an empty list.
  if (type_filter < 0 || states == 0) return METRIC_FAIL;

  SERVICE_HANDLE manager(OpenSCManagerW(nullptr, nullptr, GENERIC_READ));
  if (!manager) return METRIC_FAIL;

  std::string names;
  std::vector<unsigned char> buffer;
  DWORD needed = 0, returned = 0, resume = 0;
  // The first pass has no buffer and only learns the size. The next one reads the entries, and the
  // resume handle lets a further pass go on behind the last entry if the list did not fit.
  while (true) {
    BOOL ok = EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                    SERVICE_STATE_ALL, buffer.empty() ? nullptr : buffer.data(),
                                    static_cast<DWORD>(buffer.size()), &needed, &returned, &resume,
                                    nullptr);
    if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; buffer.size() > 0 && i < returned; i++) {
      // The entry names point into the buffer, so they must be used before it is assigned anew for
      // the next pass.
      SERVICE_HANDLE service(OpenServiceW(manager.get(), entries[i].lpServiceName,
                                          SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
      // A service that cannot be opened or queried is left out without failing the item.
      if (!service) continue;
      if (!start_type_passes(service.get(), type_filter)) continue;
      SERVICE_STATUS status;
      if (!QueryServiceStatus(service.get(), &status)) continue;
      if ((state_bit(status.dwCurrentState) & states) == 0) continue;
      const std::string key = wide_to_utf8(entries[i].lpServiceName);
      // The exclusion list is compared with the key name, not the display name.
      if (!exclude.empty() && in_delimited_list(exclude, key, ',') == SUCCEED) continue;
      names += key;
      names += '\n';
    }
    // This holds the bytes still to come, so zero means that the list is complete.
    if (needed == 0) break;
    buffer.assign(needed, 0);
  }
  // Each name ends with a newline, the last one too. When no service is left the answer is the
  // text 0, not an empty string.
  result_set_string(&result, names.empty() ? "0" : names);
  return METRIC_OK;
}
