// The service commands of the command line: install (with the event source), uninstall, start
// and stop of the agent's own service through the service manager.
#include <windows.h>

#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "yelvan_agent/config.h"
#include "yelvan_agent/service.h"
#include "yvnbase/win32/handles.h"
#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"

constexpr const wchar_t* AGENT_SERVICE_DESCRIPTION = L"Provides system monitoring";
constexpr const wchar_t* EVENT_SOURCE_KEY_PREFIX =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
// Error, warning and information records.
constexpr DWORD EVENT_TYPES_SUPPORTED =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
// Longest service command line written at installation, in UTF-16 characters.
constexpr size_t SERVICE_COMMAND_LINE_MAX = 2 * MAX_PATH;

namespace {

std::wstring event_source_key() {
  return EVENT_SOURCE_KEY_PREFIX + utf8_to_wide(event_source_name());
}

SERVICE_HANDLE open_service_manager() {
  SERVICE_HANDLE manager(OpenSCManagerW(nullptr, nullptr, GENERIC_WRITE));
  if (!manager) {
    yvn_error("ERROR: cannot connect to Service Manager: %s", system_error_text(GetLastError()));
  }
  return manager;
}

SERVICE_HANDLE open_service(SC_HANDLE manager, DWORD access) {
  SERVICE_HANDLE service(OpenServiceW(manager, utf8_to_wide(service_name).c_str(), access));
  if (!service) {
    yvn_error("ERROR: cannot open service [%s]: %s", service_name.c_str(),
              system_error_text(GetLastError()));
  }
  return service;
}

// The service reports itself stopped from its control handler, and its process may end before
// the handler's answer has gone back to the service manager: the stop then fails with a broken
// pipe although it was carried out. It counts as done when the service is seen stopped within
// the time its stop may take.
bool stopped_while_answering(SC_HANDLE manager, DWORD error) {
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA && error != ERROR_PIPE_NOT_CONNECTED) {
    return false;
  }
  SERVICE_HANDLE service(
      OpenServiceW(manager, utf8_to_wide(service_name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) return false;
  constexpr DWORD STOP_WAIT_MS = 5000, POLL_MS = 50;
  for (DWORD waited = 0; waited <= STOP_WAIT_MS; waited += POLL_MS) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service.get(), &status)) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    Sleep(POLL_MS);
  }
  return false;
}

// Absolute against the current directory; nothing when it does not fit in MAX_PATH.
std::optional<std::wstring> full_path(const std::wstring& path) {
  wchar_t buffer[MAX_PATH];
  if (_wfullpath(buffer, path.c_str(), MAX_PATH) == nullptr) return std::nullopt;
  return std::wstring(buffer);
}

// The executable as the service manager must start it: the program may have been started
// without its extension ("bin\yelvan_vadido"). File names are not case-sensitive, and only the
// end of the name is its extension (a folder may well be called "tools.exe").
std::wstring with_exe_extension(std::wstring path) {
  constexpr std::wstring_view extension = L".exe";
  const bool has_extension =
      path.size() >= extension.size() &&
      _wcsicmp(path.c_str() + path.size() - extension.size(), extension.data()) == 0;
  if (!has_extension) path += extension;
  return path;
}

// "\"<executable>\" [--multiple-agents ]--config \"<configuration file>\"", or nothing when a
// path or the whole line is too long: a cut line would register a service that cannot start.
std::optional<std::wstring> service_command_line(const std::wstring& executable,
                                                 int multiple_agents) {
  const std::optional<std::wstring> config = full_path(utf8_to_wide(config_file));
  if (!config) return std::nullopt;

  std::wstring line = L"\"" + executable + L"\" ";
  if (multiple_agents != 0) line += L"--multiple-agents ";
  line += L"--config \"" + *config + L"\"";
  if (line.size() > SERVICE_COMMAND_LINE_MAX) return std::nullopt;
  return line;
}

LSTATUS set_registry_value(HKEY key, const wchar_t* name, DWORD type, const void* data,
                           size_t size) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                        static_cast<DWORD>(size));
}

// The event source lets the event viewer find the message table in the executable.
int install_event_source(const std::wstring& executable) {
  REGISTRY_KEY key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key().c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.receive(), nullptr);
  if (status != ERROR_SUCCESS) {
    yvn_error("unable to create registry key: %s", system_error_text(status));
    return FAIL;
  }

  const DWORD types = EVENT_TYPES_SUPPORTED;
  status = set_registry_value(key.get(), L"TypesSupported", REG_DWORD, &types, sizeof(types));
  if (status == ERROR_SUCCESS) {
    status = set_registry_value(key.get(), L"EventMessageFile", REG_EXPAND_SZ, executable.c_str(),
                                (executable.size() + 1) * sizeof(wchar_t));
  }
  if (status != ERROR_SUCCESS) {
    yvn_error("unable to set event source [%s] registry values: %s", event_source_name().c_str(),
              system_error_text(status));
    return FAIL;
  }

  yvn_error("event source [%s] installed successfully", event_source_name().c_str());
  return SUCCEED;
}

// What the service manager does when the agent's process ends without being stopped: start it
// again a minute after the first and the second failure, and count anew after a day without one.
constexpr DWORD FAILURE_RESET_SECONDS = 24 * 60 * 60;
constexpr DWORD FAILURE_RESTART_DELAY_MS = 60 * 1000;

// The description and the failure actions; a failure of either is written and changes nothing
// else.
void set_service_config(SC_HANDLE manager) {
  // Restart actions need the right to start the service besides the one to configure it.
  SERVICE_HANDLE service(OpenServiceW(manager, utf8_to_wide(service_name).c_str(),
                                      SERVICE_CHANGE_CONFIG | SERVICE_START));
  std::wstring text = AGENT_SERVICE_DESCRIPTION;
  SERVICE_DESCRIPTIONW description = {text.data()};
  if (!service || !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    yvn_error("service description update failed: %s", system_error_text(GetLastError()));
  }

  SC_ACTION actions[] = {{SC_ACTION_RESTART, FAILURE_RESTART_DELAY_MS},
                         {SC_ACTION_RESTART, FAILURE_RESTART_DELAY_MS},
                         {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure = {};
  failure.dwResetPeriod = FAILURE_RESET_SECONDS;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!service || !ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    yvn_error("service failure actions update failed: %s", system_error_text(GetLastError()));
  }
}

}  // namespace

int install_service(const char* path, int multiple_agents) {
  const std::optional<std::wstring> program = full_path(utf8_to_wide(path));
  std::wstring executable;
  std::optional<std::wstring> command_line;
  {
    SERVICE_HANDLE manager = open_service_manager();
    if (!manager) return FAIL;

    if (program) {
      executable = with_exe_extension(*program);
      command_line = service_command_line(executable, multiple_agents);
    }
    if (!command_line) {
      yvn_error("ERROR: cannot create service [%s]: %s", service_name.c_str(),
                system_error_text(ERROR_FILENAME_EXCED_RANGE));
      return FAIL;
    }

    const std::wstring name = utf8_to_wide(service_name);
    SERVICE_HANDLE service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), GENERIC_READ,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                          SERVICE_ERROR_NORMAL, command_line->c_str(), nullptr,
                                          nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      const DWORD error = GetLastError();
      if (error == ERROR_SERVICE_EXISTS)
        yvn_error("ERROR: service [%s] already exists", service_name.c_str());
      else
        yvn_error("ERROR: cannot create service [%s]: %s", service_name.c_str(),
                  system_error_text(error));
      return FAIL;
    }

    yvn_error("service [%s] installed successfully", service_name.c_str());
    set_service_config(manager.get());
  }

  return install_event_source(executable);
}

int uninstall_service() {
  {
    SERVICE_HANDLE manager = open_service_manager();
    if (!manager) return FAIL;
    SERVICE_HANDLE service = open_service(manager.get(), DELETE);
    if (!service) return FAIL;

    if (!DeleteService(service.get())) {
      yvn_error("ERROR: cannot remove service [%s]: %s", service_name.c_str(),
                system_error_text(GetLastError()));
      return FAIL;
    }
    yvn_error("service [%s] uninstalled successfully", service_name.c_str());
  }

  // The service is gone either way; a missing event source does not make that a failure.
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key().c_str());
  if (status == ERROR_SUCCESS) {
    yvn_error("event source [%s] uninstalled successfully", event_source_name().c_str());
  } else {
    yvn_error("unable to uninstall event source [%s]: %s", event_source_name().c_str(),
              system_error_text(status));
  }
  return SUCCEED;
}

int start_service() {
  SERVICE_HANDLE manager = open_service_manager();
  if (!manager) return FAIL;
  SERVICE_HANDLE service = open_service(manager.get(), SERVICE_START);
  if (!service) return FAIL;

  if (!StartServiceW(service.get(), 0, nullptr)) {
    yvn_error("ERROR: cannot start service [%s]: %s", service_name.c_str(),
              system_error_text(GetLastError()));
    return FAIL;
  }
  yvn_error("service [%s] started successfully", service_name.c_str());
  return SUCCEED;
}

int stop_service() {
  SERVICE_HANDLE manager = open_service_manager();
  if (!manager) return FAIL;
  SERVICE_HANDLE service = open_service(manager.get(), SERVICE_STOP);
  if (!service) return FAIL;

  SERVICE_STATUS status = {};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (!stopped_while_answering(manager.get(), error)) {
      yvn_error("ERROR: cannot stop service [%s]: %s", service_name.c_str(),
                system_error_text(error));
      return FAIL;
    }
  }
  yvn_error("service [%s] stopped successfully", service_name.c_str());
  return SUCCEED;
}
