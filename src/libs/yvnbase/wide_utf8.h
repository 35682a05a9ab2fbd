// Conversion between UTF-8 and wide text: UTF-16 on Windows, where the wide Win32 functions take
// it, UTF-32 on POSIX.
#pragma once

#include <string>
#include <string_view>

// Invalid UTF-8 becomes U+FFFD, as the system converter makes it. Empty when the system refuses.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
