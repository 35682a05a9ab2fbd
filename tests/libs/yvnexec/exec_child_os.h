// Platform pieces of the exec_child test program.
#pragma once

#include <cstddef>

// Puts standard output in binary mode, so that bytes pass as they are (only Windows translates
// line ends otherwise).
void binary_stdout();
// Writes up to `size` bytes to standard output; the number written, or -1.
long write_stdout(const char* data, size_t size);
// The process id of the program.
long own_pid();
