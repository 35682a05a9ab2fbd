// UTF-8 / UTF-16 conversion for the logger's Win32 calls (the logger stands below the string
// library, so it keeps its own pair).
#pragma once

#include <string>
#include <string_view>

// Invalid UTF-8 becomes U+FFFD.
std::wstring log_utf8_to_wide(std::string_view text);
std::string log_wide_to_utf8(std::wstring_view text);
