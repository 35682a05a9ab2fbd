// system.hostname on Windows: the NetBIOS computer name, or the host name from Winsock.
#include <windows.h>
#include <winsock2.h>

#include <cstring>

#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// One use of the socket library: started on construction, released when it goes out of scope.
class WinsockSession {
 public:
  WinsockSession() { error_ = WSAStartup(MAKEWORD(2, 2), &data_); }
  ~WinsockSession() {
    if (error_ == 0) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  int error() const { return error_; }

 private:
  WSADATA data_{};
  int error_ = 0;
};

int netbios_name(ITEM_RESULT& result) {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (GetComputerNameW(name, &size) == 0) {
    yvn_log(LOG_LEVEL_ERROR, "GetComputerName() failed: %s", system_error_text(GetLastError()));
    return METRIC_FAIL;
  }
  result_set_string(&result, wide_to_utf8(std::wstring_view(name, size)));
  return METRIC_OK;
}

int host_name(ITEM_RESULT& result) {
  WinsockSession winsock;
  if (winsock.error() != 0) {
    yvn_log(LOG_LEVEL_ERROR, "WSAStartup() failed: %s",
            system_error_text(static_cast<unsigned long>(winsock.error())));
    return METRIC_FAIL;
  }
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    yvn_log(LOG_LEVEL_ERROR, "gethostname() failed: %s",
            system_error_text(static_cast<unsigned long>(WSAGetLastError())));
    return METRIC_FAIL;
  }
  name[sizeof name - 1] = '\0';
  // Winsock answers in the ANSI code page; everything inside the agent is UTF-8.
  result_set_string(&result, wide_to_utf8(ansi_to_wide(name)));
  return METRIC_OK;
}

}  // namespace

int metric_system_hostname(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 1) return METRIC_FAIL;
  const char* type = request_param(request, 0);

  if (type == nullptr || *type == '\0' || std::strcmp(type, "netbios") == 0) {
    return netbios_name(result);
  }
  if (std::strcmp(type, "host") == 0) return host_name(result);
  return METRIC_FAIL;
}
