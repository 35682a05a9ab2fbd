// Number parsing with ranges and size suffixes, decimal-number syntax and hexadecimal digits.
#include <cstdint>

#include "yvncommon/common.h"
#include "yvncommon/str.h"

namespace {

// Reads numbers by hand from string views, so neither the locale nor a terminator matters. The
// suffixed form strips its suffix and leaves the digits to parse_uint_range, while
// is_decimal_number checks syntax only and yields no value. Both parsers write their output only
// on success, so the caller's variable is unchanged after FAIL.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int parse_uint_range(std::string_view text, size_t n, void* out, size_t out_size, uint64_t min,
                     uint64_t max) {
  if (text.empty() || n == 0 || out_size > sizeof(uint64_t)) return FAIL;
  if (n < text.size()) text = text.substr(0, n);
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return FAIL;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps: 18446744073709551615 passes, and the same
    // number ending in 6 fails at its last digit.
    if (value > (UINT64_MAX - digit) / 10) return FAIL;
    value = value * 10 + digit;
  }
  if (value < min || value > max) return FAIL;
  if (out != nullptr) {
    auto* bytes = static_cast<unsigned char*>(out);
    // The low byte goes first: 258 with an out_size of 2 is written as 02 01. Higher bytes are
    // dropped, so max has to fit in out_size bytes.
    for (size_t i = 0; i < out_size; i++) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return SUCCEED;
}

int parse_uint_suffixed(std::string_view text, std::string_view suffixes, uint64_t* out) {
  uint64_t factor = 1;
  // With K listed in suffixes, "16K" gives 16 * 1024 = 16384; if it is not listed, the K stays and
  // fails the digit check.
  if (!text.empty() && suffixes.find(text.back()) != std::string_view::npos) {
    switch (text.back()) {
      case 'K':
        factor = uint64_t{1} << 10;
        break;
      case 'M':
        factor = uint64_t{1} << 20;
        break;
      case 'G':
        factor = uint64_t{1} << 30;
        break;
      case 'T':
        factor = uint64_t{1} << 40;
        break;
      // A listed suffix without a case of its own is still removed and leaves the factor at 1.
      default:
        break;
    }
    text.remove_suffix(1);
  }
  uint64_t value;
  if (parse_uint_range(text, text.size(), &value, sizeof(value), 0, UINT64_MAX) != SUCCEED)
    return FAIL;
  if (out != nullptr) *out = value * factor;
  return SUCCEED;
}

int is_decimal_number(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && is_digit(text[i])) i++;
    return i - start;
  };
  while (i < text.size() && text[i] == ' ') i++;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    i++;
    mantissa += digits();
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (mantissa == 0) return FAIL;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
    if (digits() == 0) return FAIL;
  }
  while (i < text.size() && text[i] == ' ') i++;
  return i == text.size() ? SUCCEED : FAIL;
}

char hex_digit_char(int value) {
  if (value < 0 || value > 15) return '\0';
  return "0123456789abcdef"[value];
}

// Accepts just the sixteen characters hex_digit_char gives for 0 to 15, so upper-case letters
// return -1.
int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
