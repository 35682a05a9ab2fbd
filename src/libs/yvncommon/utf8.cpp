// UTF-8 checks and measurements.
#include "yvncommon/utf8.h"

#include "yvncommon/common.h"

std::string utf8_replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  decode_utf8_each(text, [&out](char32_t code) { append_utf8_char(out, code); });
  return out;
}

int is_valid_utf8(std::string_view text) {
  char32_t code;
  for (size_t i = 0; i < text.size();) {
    size_t size = decode_utf8_char(text, i, &code);
    if (size == 0) return FAIL;
    i += size;
  }
  return SUCCEED;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (!is_utf8_continuation(static_cast<unsigned char>(c))) n++;
  }
  return n;
}

size_t utf8_char_size(const char* text) {
  return utf8_lead_size(static_cast<unsigned char>(*text));
}

size_t utf8_prefix_bytes(std::string_view text, size_t n) {
  size_t bytes = 0;
  for (; n > 0 && bytes < text.size(); n--) {
    size_t size = utf8_lead_size(static_cast<unsigned char>(text[bytes]));
    // bytes is below text.size() here, so the subtraction cannot wrap.
    if (size == 0 || size > text.size() - bytes) break;
    for (size_t k = 1; k < size; k++) {
      // The broken character is left out: "a" followed by a lead byte without its continuation
      // gives 1.
      if (!is_utf8_continuation(static_cast<unsigned char>(text[bytes + k]))) return bytes;
    }
    bytes += size;
  }
  return bytes;
}
