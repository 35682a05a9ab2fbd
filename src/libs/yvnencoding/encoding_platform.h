// The system side of yvnencoding: code-page conversion and descriptor I/O (win32/ and posix/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yvnencoding/encoding.h"

// Converts text of a code page (not one of the UTF-16/UTF-32 pages) to UTF-8. Invalid input
// becomes U+FFFD as the system converter makes it. false when the system has no converter for
// the code page or refuses the text.
bool codepage_to_utf8(uint32_t codepage, std::string_view bytes, std::string* utf8);

// open() by UTF-8 path with the flags and no inheritance by child processes; -1 with errno.
int platform_open(const char* utf8_path, int flags);
int platform_close(int fd);

// Descriptor position and reads; -1 on failure.
int64_t file_tell(int fd);
int64_t file_seek(int fd, uint64_t offset);
int64_t file_read(int fd, char* buffer, size_t size);

// Size and modification time of the open file. SUCCEED or FAIL.
int file_mark(int fd, FILE_MARK* mark);
