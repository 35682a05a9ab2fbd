// "cmd" commands of the command-execution tests, and process checks through process handles.
#include <windows.h>

#include "../exec_test_os.h"
#include "yvnbase/win32/handles.h"
#include "yvncommon/wide.h"

namespace fs = std::filesystem;

namespace {

// Builds "cmd" command lines from small pieces and checks processes by pid. The builders only
// return text, so a quoted path can go into a command, that into in_background() or
// discarding_output(), and sequence() joins the results. Waiting is done with ping, whose echo
// requests are about a second apart.
fs::path own_directory() {
  wchar_t name[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
  return fs::path(std::wstring(name, length)).parent_path();
}

}  // namespace

std::string quoted(const fs::path& path) { return "\"" + wide_to_utf8(path.wstring()) + "\""; }

std::string child_command(std::string_view arguments) {
  return quoted(own_directory() / "exec_child.exe") + " " + std::string(arguments);
}

std::string silent_command() { return "rem"; }
// No space before the operators: cmd would print it.
std::string echo_command(std::string_view word) { return "echo " + std::string(word); }
std::string stderr_echo_command(std::string_view word) {
  return "echo " + std::string(word) + ">&2";
}
std::string write_file_command(std::string_view word, const fs::path& path) {
  return "echo " + std::string(word) + ">" + quoted(path);
}
// The first ping goes out at once and each later one a second after, so 3 seconds take 4 pings.
std::string sleep_command(int seconds) {
  return "ping -n " + std::to_string(seconds + 1) + " 127.0.0.1 >nul";
}
// The single % is right for a command line; a batch file would need %%i. Once the file exists, the
// remaining rounds do nothing.
std::string wait_for_file_command(const fs::path& path) {
  return "for /L %i in (1,1,60) do @if not exist " + quoted(path) + " ping -n 2 127.0.0.1 >nul";
}
// In parentheses, so that a "for" or "if" in either part does not take in what follows.
std::string sequence(std::string_view first, std::string_view second) {
  return "(" + std::string(first) + ")& (" + std::string(second) + ")";
}
// "start" takes a first quoted argument as the window title, so without the empty one a quoted
// program path would be lost as a title.
std::string in_background(std::string_view command) {
  return "start /B \"\" " + std::string(command);
}
std::string discarding_output(std::string_view command) {
  return std::string(command) + " >nul 2>&1";
}

// In the variable case cmd expands %v% before "set" has run and leaves the unknown name as it is;
// "call" parses the line again and then finds 42.
std::vector<INTERPRETER_CASE> interpreter_cases() {
  return {
      {"escaped specials", "echo a^&b^|c^<d^>e^^f", "a&b|c<d>e^f\n"},
      {"quoted specials", "echo \"q&r|s<t>u^v\"", "\"q&r|s<t>u^v\"\n"},
      {"percent without a variable", "echo 100%", "100%\n"},
      {"variable expansion", "set v=42& call echo %v%", "42\n"},
      {"pipe", "echo abc| find \"abc\"", "abc\n"},
  };
}

bool process_ended(long pid, int wait_ms) {
  const KERNEL_HANDLE process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return true;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0;
}
