// UTF-8 and UTF-32 wide text, converted here character by character.
#include "yvnbase/wide_utf8.h"
#include "yvnbase/utf8_char.h"

std::wstring utf8_to_wide(std::string_view text) {
  constexpr char32_t REPLACEMENT = 0xFFFD;
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A byte that starts no well-formed character becomes U+FFFD on its own, and decoding goes
    // on after it.
    char32_t code;
    size_t size = decode_utf8_char(text, i, &code);
    if (size == 0) {
      code = REPLACEMENT;
      size = 1;
    }
    out += static_cast<wchar_t>(code);
    i += size;
  }
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) append_utf8_char(out, static_cast<char32_t>(w));
  return out;
}
