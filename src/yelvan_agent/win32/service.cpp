// Running under the service manager: the dispatcher with its console fallback, the service main
// function and the control handler with the status it reports.
#include "yelvan_agent/service.h"

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "yelvan_agent/daemon.h"
#include "yvnbase/win32/handles.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"

namespace {

// Written by the service main thread before the handler can run, then only by the handler,
// which the dispatcher calls in the main thread one control at a time.
SERVICE_STATUS_HANDLE service_status_handle = nullptr;
SERVICE_STATUS service_status = {};

void report_service_status(DWORD state, DWORD wait_hint) {
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  service_status.dwWin32ExitCode = 0;
  service_status.dwServiceSpecificExitCode = 0;
  service_status.dwCheckPoint = 0;
  service_status.dwCurrentState = state;
  service_status.dwWaitHint = wait_hint;
  if (!SetServiceStatus(service_status_handle, &service_status)) {
    yvn_log(LOG_LEVEL_ERROR, "SetServiceStatus() failed: %s", system_error_text(GetLastError()));
  }
}

// noexcept: an exception must end the process here rather than unwind through the system's
// dispatcher frames.
void WINAPI service_control_handler(DWORD control) noexcept {
  DWORD state = SERVICE_RUNNING;

  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      yvn_log(LOG_LEVEL_ALWAYS, "Yelvan Agent shutdown requested");
      report_service_status(SERVICE_STOP_PENDING, 4000);
      // The workers are ended here, in the dispatcher's thread, while the daemon's main thread
      // is still waiting for them; it then finds the agent stopping and waits for the end of the
      // process, which follows once the dispatcher has seen the stopped state.
      request_agent_stop();
      release_agent_resources();
      state = SERVICE_STOPPED;
      break;
    default:
      break;
  }
  report_service_status(state, 0);
}

void WINAPI service_main(DWORD, LPWSTR*) noexcept {
  const std::wstring name = utf8_to_wide(service_name);
  service_status_handle = RegisterServiceCtrlHandlerW(name.c_str(), service_control_handler);
  if (service_status_handle == nullptr) {
    // Without a status handle nothing can be reported and the dispatcher would wait for this
    // service for ever: end the process, which the service manager records as a failed start.
    yvn_error("RegisterServiceCtrlHandler() failed: %s", system_error_text(GetLastError()));
    exit(EXIT_FAILURE);
  }

  report_service_status(SERVICE_START_PENDING, 2000);
  report_service_status(SERVICE_RUNNING, 0);

  run_agent();
}

// True when the service manager can tell that it is not starting this process as the service:
// the service is not installed, or it is installed but not start-pending in this process. Some
// dispatcher implementations wait many seconds for a control pipe before they report that the
// process is no service; asking first avoids that wait. When the manager cannot be asked, the
// answer is false and the dispatcher decides, as it always does.
bool surely_not_started_as_service(const std::wstring& name) {
  SERVICE_HANDLE manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  SERVICE_HANDLE service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof(status), &needed)) {
    return false;
  }
  return status.dwCurrentState != SERVICE_START_PENDING ||
         status.dwProcessId != GetCurrentProcessId();
}

}  // namespace

std::optional<std::string> service_of_this_process() {
  SERVICE_HANDLE manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return std::nullopt;
  // The list may grow between the size query and the call: ask again with the size now needed.
  std::vector<BYTE> buffer;
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    buffer.resize(needed);
    resume = 0;
    if (EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                              buffer.empty() ? nullptr : buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                              nullptr)) {
      break;
    }
    if (GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    count = 0;
  }
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; i++) {
    if (services[i].ServiceStatusProcess.dwProcessId == GetCurrentProcessId()) {
      return wide_to_utf8(services[i].lpServiceName);
    }
  }
  return std::nullopt;
}

void run_service_dispatcher() {
  std::wstring name = utf8_to_wide(service_name);
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};

  DWORD error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  if (!surely_not_started_as_service(name)) {
    if (StartServiceCtrlDispatcherW(table)) return;
    error = GetLastError();
  }
  if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    yvn_error("StartServiceCtrlDispatcher() failed: %s", system_error_text(error));
    return;
  }

  // Not started by the service manager: the agent runs in this console until it is stopped.
  yvn_error(
      "\n\n\t!!!ATTENTION!!! Yelvan Agent started as a console application. !!!ATTENTION!!!\n");
  run_agent();
}
