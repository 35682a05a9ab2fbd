// System functions that not every Windows version offers, looked up once at start-up by
// resolve_optional_symbols (yvnexec/execute.h). Written before other threads exist, read only
// afterwards; a null pointer means the function is not available.
#pragma once

#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

// USER32.DLL
extern decltype(&GetGuiResources) yvn_GetGuiResources;
// KERNEL32.DLL
extern decltype(&GetProcessIoCounters) yvn_GetProcessIoCounters;
extern decltype(&GlobalMemoryStatusEx) yvn_GlobalMemoryStatusEx;
extern decltype(&GetFileInformationByHandleEx) yvn_GetFileInformationByHandleEx;
// PSAPI.DLL
extern decltype(&GetPerformanceInfo) yvn_GetPerformanceInfo;

// The address of `name` in an already loaded module, or null after "unable to resolve symbol
// '%s'" (debug log).
FARPROC resolve_symbol(HMODULE module, const char* name);
