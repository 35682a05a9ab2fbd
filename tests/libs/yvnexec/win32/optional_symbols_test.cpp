// The look-up of optional system functions: found in loaded modules, null with a debug record for
// modules that are not loaded, and usable once found.
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include "../exec_test_util.h"
#include "yvnbase/win32/handles.h"
#include "yvnexec/execute.h"
#include "yvnexec/win32/optional_symbols.h"

namespace {

using OptionalSymbols = EXECUTE_TEST;

TEST_F(OptionalSymbols, FoundOnlyInLoadedModules) {
  resolve_optional_symbols();
  std::string log = log_text();

  EXPECT_NE(yvn_GetProcessIoCounters, nullptr);
  EXPECT_NE(yvn_GlobalMemoryStatusEx, nullptr);
  EXPECT_NE(yvn_GetFileInformationByHandleEx, nullptr);
  EXPECT_EQ(log.find("KERNEL32.DLL"), std::string::npos);

  bool user32 = GetModuleHandleW(L"USER32.DLL") != nullptr;
  EXPECT_EQ(yvn_GetGuiResources != nullptr, user32);
  EXPECT_EQ(log.find("unable to get handle to USER32.DLL") != std::string::npos, !user32);

  // Without PSAPI.DLL the function is taken under its K32 name from KERNEL32.DLL, where systems
  // since Windows 7 keep it.
  bool psapi = GetModuleHandleW(L"PSAPI.DLL") != nullptr;
  bool k32 = GetProcAddress(GetModuleHandleW(L"KERNEL32.DLL"), "K32GetPerformanceInfo") != nullptr;
  EXPECT_EQ(yvn_GetPerformanceInfo != nullptr, psapi || k32);
  EXPECT_EQ(log.find("unable to get handle to PSAPI.DLL") != std::string::npos, !psapi);
  EXPECT_EQ(log.find("unable to resolve symbol"), std::string::npos);

  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  ASSERT_TRUE(yvn_GlobalMemoryStatusEx(&memory));
  EXPECT_GT(memory.ullTotalPhys, 0u);
  IO_COUNTERS io{};
  EXPECT_TRUE(yvn_GetProcessIoCounters(GetCurrentProcess(), &io));

  // A module loaded later is used by the next look-up.
  const MODULE_HANDLE loaded(LoadLibraryW(L"psapi.dll"));
  ASSERT_TRUE(loaded);
  resolve_optional_symbols();
  ASSERT_NE(yvn_GetPerformanceInfo, nullptr);
  PERFORMANCE_INFORMATION performance{};
  EXPECT_TRUE(yvn_GetPerformanceInfo(&performance, sizeof(performance)));
  EXPECT_GT(performance.PhysicalTotal, 0u);
}

TEST_F(OptionalSymbols, MissingFunctionIsNullWithADebugRecord) {
  EXPECT_EQ(resolve_symbol(GetModuleHandleW(L"KERNEL32.DLL"), "NoSuchFunctionAnywhere"), nullptr);
  EXPECT_NE(log_text().find("unable to resolve symbol 'NoSuchFunctionAnywhere'"),
            std::string::npos);
}

}  // namespace
