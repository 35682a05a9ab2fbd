// Platform pieces of the command-execution tests: command texts in the language of each
// interpreter ("/bin/sh" or "cmd"), and checks on processes the commands started.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A path in the interpreter's quoting.
std::string quoted(const std::filesystem::path& path);
// The test helper program (exec_child, beside the test program) with arguments.
std::string child_command(std::string_view arguments);

std::string silent_command();
std::string echo_command(std::string_view word);
std::string stderr_echo_command(std::string_view word);
// Writes `word` into the file at `path`.
std::string write_file_command(std::string_view word, const std::filesystem::path& path);
// Runs for about `seconds` without output.
std::string sleep_command(int seconds);
// Waits (at most about a minute) until the file exists.
std::string wait_for_file_command(const std::filesystem::path& path);
// `first`, then `second`.
std::string sequence(std::string_view first, std::string_view second);
// Starts `command` in the background, with the interpreter's standard handles.
std::string in_background(std::string_view command);
// `command` with its output thrown away.
std::string discarding_output(std::string_view command);

// A command that shows the interpreter took the text as it is, with the output it gives.
struct INTERPRETER_CASE {
  const char* name;
  std::string command;
  std::string output;
};
std::vector<INTERPRETER_CASE> interpreter_cases();

// Whether the process has ended (or never existed), waiting for it up to `wait_ms`.
bool process_ended(long pid, int wait_ms);
