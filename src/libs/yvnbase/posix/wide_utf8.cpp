// UTF-8 and UTF-32 wide text, converted here character by character.
#include "yvnbase/wide_utf8.h"
#include "yvnbase/utf8_char.h"

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  // Each maximal ill-formed subpart becomes one U+FFFD, as the Windows converter does for
  // truncated sequences, and decoding goes on after it.
  decode_utf8_each(text, [&out](char32_t code) { out += static_cast<wchar_t>(code); });
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) append_utf8_char(out, static_cast<char32_t>(w));
  return out;
}
