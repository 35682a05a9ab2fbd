// The optional system functions and their look-up in modules the process has already loaded.
#include "yvnexec/win32/optional_symbols.h"

#include "yvnexec/execute.h"
#include "yvnlog/log.h"

decltype(&GetGuiResources) yvn_GetGuiResources = nullptr;
decltype(&GetProcessIoCounters) yvn_GetProcessIoCounters = nullptr;
decltype(&GlobalMemoryStatusEx) yvn_GlobalMemoryStatusEx = nullptr;
decltype(&GetFileInformationByHandleEx) yvn_GetFileInformationByHandleEx = nullptr;
decltype(&GetPerformanceInfo) yvn_GetPerformanceInfo = nullptr;

FARPROC resolve_symbol(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) yvn_log(LOG_LEVEL_DEBUG, "unable to resolve symbol '%s'", name);
  return address;
}

namespace {

template <typename FUNCTION>
void resolve_into(FUNCTION& pointer, HMODULE module, const char* name) {
  // Through the generic function pointer type: a direct cast between unrelated function pointer
  // types draws a warning.
  pointer = reinterpret_cast<FUNCTION>(reinterpret_cast<void (*)()>(resolve_symbol(module, name)));
}

}  // namespace

void resolve_optional_symbols() {
  // Modules are never loaded here: a function of a module the agent does not use is not needed.
  if (HMODULE user32 = GetModuleHandleW(L"USER32.DLL")) {
    resolve_into(yvn_GetGuiResources, user32, "GetGuiResources");
  } else {
    yvn_GetGuiResources = nullptr;
    yvn_log(LOG_LEVEL_DEBUG, "unable to get handle to USER32.DLL");
  }

  if (HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL")) {
    resolve_into(yvn_GetProcessIoCounters, kernel32, "GetProcessIoCounters");
    resolve_into(yvn_GlobalMemoryStatusEx, kernel32, "GlobalMemoryStatusEx");
    resolve_into(yvn_GetFileInformationByHandleEx, kernel32, "GetFileInformationByHandleEx");
  } else {
    yvn_GetProcessIoCounters = nullptr;
    yvn_GlobalMemoryStatusEx = nullptr;
    yvn_GetFileInformationByHandleEx = nullptr;
    yvn_log(LOG_LEVEL_DEBUG, "unable to get handle to KERNEL32.DLL");
  }

  if (HMODULE psapi = GetModuleHandleW(L"PSAPI.DLL")) {
    resolve_into(yvn_GetPerformanceInfo, psapi, "GetPerformanceInfo");
  } else {
    yvn_GetPerformanceInfo = nullptr;
    yvn_log(LOG_LEVEL_DEBUG, "unable to get handle to PSAPI.DLL");
  }
  // Since Windows 7 the process status functions live in KERNEL32.DLL under a K32 name, and a
  // program built for it imports them from there, so PSAPI.DLL need not be loaded at all.
  if (yvn_GetPerformanceInfo == nullptr) {
    if (HMODULE kernel32 = GetModuleHandleW(L"KERNEL32.DLL"))
      resolve_into(yvn_GetPerformanceInfo, kernel32, "K32GetPerformanceInfo");
  }
}
