// Text of any code page to UTF-16 through MultiByteToWideChar (Windows only).
#pragma once

#include <string>
#include <string_view>

// Invalid sequences become U+FFFD. Empty when the system refuses the code page or the text.
std::wstring codepage_to_wide(std::string_view text, unsigned codepage);
