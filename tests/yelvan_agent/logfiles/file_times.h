// Setting a file's modification time to the nanosecond, which the C++ library of every build does
// not offer (posix/ and win32/).
#pragma once

#include <cstdint>
#include <string>

// Nanoseconds since the epoch, to the file system's precision. False when it cannot be set.
bool set_file_mtime_ns(const std::string& path, int64_t ns);
