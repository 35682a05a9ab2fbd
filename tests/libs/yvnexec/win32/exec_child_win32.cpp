// Platform pieces of the exec_child test program on Windows: the C library's descriptor calls.
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include "../exec_child_os.h"

void binary_stdout() { _setmode(1, _O_BINARY); }

long write_stdout(const char* data, size_t size) {
  return _write(1, data, static_cast<unsigned>(size));
}

long own_pid() { return _getpid(); }
