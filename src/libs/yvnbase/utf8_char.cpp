// Single UTF-8 characters: lead bytes, decoding and encoding.
#include "yvnbase/utf8_char.h"

// Turns bytes into code points and back one character at a time, with no state kept between calls.
// The strict decoder sizes the sequence from its lead byte, gathers the payload bits and then
// rejects values that must not be encoded that way. The replacing decoder calls it first and, on
// failure, steps over the ill-formed part, so a caller's loop advances until the end of the text.
size_t utf8_lead_size(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 0;
}

size_t decode_utf8_char(std::string_view text, size_t at, char32_t* code) {
  if (at >= text.size()) return 0;
  auto lead = static_cast<unsigned char>(text[at]);
  size_t size = utf8_lead_size(lead);
  // The check above keeps `at` below the size, so the subtraction cannot wrap, and a sequence cut
  // off by the end of the text is refused before its missing bytes are read.
  if (size == 0 || size > text.size() - at) return 0;
  if (size == 1) {
    *code = lead;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte. For e2 82 ac the size is 3 and the mask
  // 0x0F, so value starts at 2, becomes 0x82 and ends as 0x20AC.
  char32_t value = lead & (0x7F >> size);
  for (size_t k = 1; k < size; k++) {
    auto c = static_cast<unsigned char>(text[at + k]);
    if (!is_utf8_continuation(c)) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  // Indexed by size: c0 80 decodes to 0, which is below 0x80, the least value that needs two
  // bytes.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[size]) return 0;  // overlong
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
  *code = value;
  return size;
}

size_t utf8_ill_formed_length(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  auto lead = static_cast<unsigned char>(text[at]);
  size_t size;
  // The range the second byte must be in; later bytes are any continuation byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // above are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 1;
  }
  size_t length = 1;
  while (length < size && at + length < text.size()) {
    auto c = static_cast<unsigned char>(text[at + length]);
    if (c < low || c > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

size_t decode_utf8_or_replacement(std::string_view text, size_t at, char32_t* code) {
  size_t size = decode_utf8_char(text, at, code);
  if (size != 0) return size;
  *code = 0xFFFD;
  return utf8_ill_formed_length(text, at);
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
