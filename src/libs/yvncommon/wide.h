// Conversions between UTF-8, the system code pages and wide text (UTF-16 on Windows, UTF-32 on
// POSIX). Every conversion returns an empty string when the system refuses it.
#pragma once

#include <string>
#include <string_view>

#include "yvnbase/wide_utf8.h"

// Code page numbers understood by to_wide besides the explicit ones (Windows' values).
constexpr unsigned YVN_CP_ACP = 0;
constexpr unsigned YVN_CP_OEMCP = 1;
constexpr unsigned YVN_CP_UTF8 = 65001;

// utf8_to_wide and wide_to_utf8 come from yvnbase/wide_utf8.h.
// The system ANSI and OEM code pages (both UTF-8 on POSIX).
std::wstring ansi_to_wide(std::string_view text);
std::wstring oem_to_wide(std::string_view text);
// From the given code page (Windows numbering; POSIX maps it to the C library's converter).
std::wstring to_wide(std::string_view text, unsigned codepage);
// SUCCEED when the text is not empty and every character is a decimal digit.
int is_wide_digits(std::wstring_view text);
