// UTF-8 and UTF-16 through MultiByteToWideChar and WideCharToMultiByte.
#include <windows.h>

#include <climits>

#include "yvnbase/wide_utf8.h"
#include "yvnbase/win32/codepage_wide.h"

// Converts in two system calls: the first has no output buffer and returns the length needed, the
// second fills a string of that length, and a different count gives an empty result. Lengths are
// passed explicitly, so the input needs no terminator and none is counted in the output.
std::wstring codepage_to_wide(std::string_view text, unsigned codepage) {
  if (text.empty() || text.size() > INT_MAX) return {};
  int len = static_cast<int>(text.size());
  int n = MultiByteToWideChar(codepage, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(codepage, 0, text.data(), len, out.data(), n) != n) return {};
  return out;
}

std::wstring utf8_to_wide(std::string_view text) { return codepage_to_wide(text, CP_UTF8); }

std::string wide_to_utf8(std::wstring_view text) {
  // The system functions take an int length and treat 0 as an error, so both cases end here.
  if (text.empty() || text.size() > INT_MAX) return {};
  int len = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), len, out.data(), n, nullptr, nullptr) != n)
    return {};
  return out;
}
