// Process-level platform facilities on Windows: error-dialog suppression and the UTF-16 command
// line converted to UTF-8.
#include "yelvan_agent/platform_process.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include "yvnbase/win32/handles.h"
#include "yvncommon/wide.h"

void prepare_process() { SetErrorMode(SEM_FAILCRITICALERRORS); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  const LOCAL_MEMORY<LPWSTR> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!wide) return std::vector<std::string>(argv, argv + argc);

  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) args.push_back(wide_to_utf8(wide.get()[i]));
  return args;
}
