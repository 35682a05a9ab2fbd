// "/bin/sh" commands of the command-execution tests, and process checks through /proc.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "../exec_test_os.h"

namespace fs = std::filesystem;

namespace {

// Builds the text of shell commands from small pieces and looks up processes by pid. The builders
// return strings and run nothing, so their results nest: a path goes through quoted(), the command
// holding it through discarding_output() or in_background(), and sequence() joins the parts. Words
// handed to the echo builders go in without quotes, so the shell still interprets them.
// process_ended() then checks what a started command left behind.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

fs::path own_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace

std::string quoted(const fs::path& path) { return single_quoted(path.string()); }

std::string child_command(std::string_view arguments) {
  return quoted(own_directory() / "exec_child") + " " + std::string(arguments);
}

std::string silent_command() { return "true"; }
std::string echo_command(std::string_view word) { return "echo " + std::string(word); }
std::string stderr_echo_command(std::string_view word) {
  return "echo " + std::string(word) + " >&2";
}
std::string write_file_command(std::string_view word, const fs::path& path) {
  return "echo " + std::string(word) + " > " + quoted(path);
}
std::string sleep_command(int seconds) { return "sleep " + std::to_string(seconds); }
// Gives up quietly after 600 rounds of 0.1 s, about a minute, so a file that does not appear
// cannot hold the command for ever.
std::string wait_for_file_command(const fs::path& path) {
  return "i=0; while [ ! -e " + quoted(path) +
         " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
}
// A line break, which also ends a command put in the background with "&".
std::string sequence(std::string_view first, std::string_view second) {
  return std::string(first) + "\n" + std::string(second);
}
std::string in_background(std::string_view command) { return std::string(command) + " &"; }
std::string discarding_output(std::string_view command) {
  return std::string(command) + " >/dev/null 2>&1";
}

std::vector<INTERPRETER_CASE> interpreter_cases() {
  return {
      {"single-quoted specials", "printf '%s\\n' 'a\"b$c`d\\e&f|g<h>i;j(k)l*m?n[o]p~q#r!s%t^u{v}w'",
       "a\"b$c`d\\e&f|g<h>i;j(k)l*m?n[o]p~q#r!s%t^u{v}w\n"},
      {"double quotes and escapes", "printf '%s|%s\\n' \"x\\\"y\" \"tab\\\\t\"", "x\"y|tab\\t\n"},
      {"expansion by the shell", "v=42; echo \"$v $((v+1))\"", "42 43\n"},
      {"pipe and redirection", "echo abc | tr a-c x-z 2>&1", "xyz\n"},
      {"UTF-8 text", "echo 'Grüße – 日本'", "Grüße – 日本\n"},
  };
}

bool process_ended(long pid, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Signal 0 only tests for existence. Other errors, such as EPERM, mean that a process is
    // there.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    // Killed children of a shell belong to init afterwards; one that was not reaped yet is over.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // The process name may hold blanks and parentheses itself, so the state letter is taken two
      // places after the last ')': Z in "12 (a) b) Z 1".
      size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() &&
          (line[paren + 2] == 'Z' || line[paren + 2] == 'X'))
        return true;
    }
    // Tested after the look, so a wait_ms of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
