// Process-level platform facilities used by the entry point. Platform side in win32/ and posix/.
#pragma once

#include <string>
#include <vector>

// First thing at start: on Windows, no critical-error dialog boxes (a missing disk in a drive
// must not stop an unattended agent).
void prepare_process();

// The command line as UTF-8 arguments. On Windows it is taken from the system in UTF-16, so
// names outside the ANSI code page arrive intact; `argv` is used elsewhere.
std::vector<std::string> command_line_arguments(int argc, char** argv);
