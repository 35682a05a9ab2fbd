// Test helper: commands of the command-item tests in the language of the system's command
// interpreter ("/bin/sh" or "cmd"), where the two spell them differently.
#pragma once

#include <string>

// Writes nothing but blanks and line ends.
extern const char* const BLANK_OUTPUT;
// Writes "one" and "two" on two lines, the second with blanks after it.
extern const char* const TWO_LINES;
// The item's text for TWO_LINES: its trailing blanks and line ends gone, the interpreter's line
// end between the two lines kept.
extern const char* const TWO_LINES_TEXT;

// Writes the file at `path` to standard output.
std::string print_file(const std::string& path);
