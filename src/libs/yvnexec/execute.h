// Running commands through the system command interpreter, waited for under a time-out with their
// output captured, or detached; and the start-up look-up of optional system functions.
#pragma once

#include <cstddef>
#include <string>

// Runs `command` (UTF-8) through the command interpreter ("cmd /C" on Windows, "/bin/sh -c"
// elsewhere) with standard output and standard error in one pipe and the agent's standard input,
// and waits up to `timeout_seconds` for it. The command and everything it started are ended
// before the call returns, whatever the result.
// `error` (may be null) of `max_error_len` bytes is emptied first and receives the reason of a
// failure. `output` may be null (nothing is captured, the call still waits for the command).
// Returns SUCCEED with the output in `*output`; FAIL or TIMEOUT_ERROR ("timeout while executing
// a shell script") with `*output` emptied and released. Output of 512 KB or more is a FAIL that
// is only logged. Safe to call from several threads at once.
int yvn_execute(const char* command, std::string* output, char* error, size_t max_error_len,
                int timeout_seconds);

// For the agent's stop: ends every command yvn_execute is running, with everything it started (the
// job on Windows, the command's processes elsewhere), and makes later calls give TIMEOUT_ERROR
// at once; each caller finishes as after a time-out. Safe from any thread.
void yvn_execute_end_all();
// Lets yvn_execute run commands again after yvn_execute_end_all (tests).
void yvn_execute_resume();

// Starts `command` through the command interpreter and returns at once, without capturing or
// watching it; the process runs on by itself (no zombie is left behind on POSIX). SUCCEED when
// the process was created; FAIL after "failed to create process for [%s]: %s" (warning log).
int yvn_execute_nowait(const char* command);

// The characters that this platform's command interpreter gives a meaning to and that user
// parameter arguments must not hold while UnsafeUserParameters is 0, in the order messages list
// them. cmd also expands %VARIABLE% and takes ^ as its escape, so the Windows list has both.
extern const char EXECUTE_SHELL_SPECIAL_CHARS[];

// Looks up, in modules already loaded, the system functions that not every Windows version has
// (see yvnexec/win32/optional_symbols.h); a pointer left null makes its users take their fallback
// path. Call once at start-up while the process has only one thread. Does nothing on POSIX.
void resolve_optional_symbols();
