// UTF-8 checks, measurements and encoding of code points.
#include "yvncommon/utf8.h"

#include <cstdint>

#include "yvncommon/common.h"

static bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

static size_t lead_size(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 0;
}

int is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t size = lead_size(lead);
    if (size == 0 || size > text.size() - i) return FAIL;
    if (size == 1) {
      i++;
      continue;
    }
    uint32_t code = lead & (0x7F >> size);
    for (size_t k = 1; k < size; k++) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if (!is_continuation(c)) return FAIL;
      code = (code << 6) | (c & 0x3F);
    }
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[size]) return FAIL;  // overlong
    if (code >= 0xD800 && code <= 0xDFFF) return FAIL;
    if (code > 0x10FFFF) return FAIL;
    i += size;
  }
  return SUCCEED;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (!is_continuation(static_cast<unsigned char>(c))) n++;
  }
  return n;
}

size_t utf8_char_size(const char* text) { return lead_size(static_cast<unsigned char>(*text)); }

size_t utf8_prefix_bytes(std::string_view text, size_t n) {
  size_t bytes = 0;
  for (; n > 0 && bytes < text.size(); n--) {
    size_t size = lead_size(static_cast<unsigned char>(text[bytes]));
    if (size == 0 || size > text.size() - bytes) break;
    for (size_t k = 1; k < size; k++) {
      if (!is_continuation(static_cast<unsigned char>(text[bytes + k]))) return bytes;
    }
    bytes += size;
  }
  return bytes;
}

void append_utf8_char(std::string& out, char32_t code) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}
