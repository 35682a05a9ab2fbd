// What the TLS library needs from the system: random bytes and files by their UTF-8 names. The
// platform side lives in win32/ and posix/.
#pragma once

#include <cstddef>
#include <string>

#include "yvnbase/handles.h"

// Fills `out` with `size` bytes from the system's generator. 0, or -1 when it fails.
int tls_os_random(unsigned char* out, size_t size);

// Opens a file for reading as bytes. Empty with errno set when it cannot be opened.
FILE_HANDLE tls_os_open(const std::string& utf8_path);
