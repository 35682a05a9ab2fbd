// Tests of number parsing, decimal-number syntax and hexadecimal digits.
#include <gtest/gtest.h>

#include "yvncommon/common.h"
#include "yvncommon/str.h"

TEST(NumbersTest, ParseUintRange) {
  struct CASE {
    const char* text;
    // An upper limit on the characters read; the end of the text stops the parse earlier.
    size_t n;
    // Width of the destination in bytes. A width of 9 is refused, since a 64-bit value has only 8.
    size_t out_size;
    // Both bounds are inclusive: 65535 passes with a maximum of 65535 and 65536 fails.
    uint64_t min, max;
    int expected;
    uint64_t value;
  };
  const CASE cases[] = {
      {"65535", 5, 2, 0, 65535, SUCCEED, 0xFFFF},
      {"65536", 5, 2, 0, 65535, FAIL, 0},
      {"", 5, 8, 0, UINT64_MAX, FAIL, 0},
      {"12a", 3, 8, 0, UINT64_MAX, FAIL, 0},
      {"12a", 2, 8, 0, UINT64_MAX, SUCCEED, 12},  // only the first n characters count
      {"12", 10, 8, 0, UINT64_MAX, SUCCEED, 12},  // n beyond the text
      {"12", 0, 8, 0, UINT64_MAX, FAIL, 0},
      {"12", 2, 9, 0, UINT64_MAX, FAIL, 0},
      {"-1", 2, 8, 0, UINT64_MAX, FAIL, 0},
      {" 1", 2, 8, 0, UINT64_MAX, FAIL, 0},
      {"18446744073709551615", 21, 8, 0, UINT64_MAX, SUCCEED, UINT64_MAX},
      {"18446744073709551616", 21, 8, 0, UINT64_MAX, FAIL, 0},
      {"99999999999999999999", 21, 8, 0, UINT64_MAX, FAIL, 0},
      {"0", 1, 8, 1, 10, FAIL, 0},
      {"00010", 5, 4, 1, 10, SUCCEED, 10},
  };
  for (const CASE& c : cases) {
    // A row with a width of 2 or 4 fills only the low bytes of this variable. The zero start keeps
    // the upper bytes clear, so the whole 64-bit value can be compared on a little-endian machine.
    uint64_t value = 0;
    EXPECT_EQ(parse_uint_range(c.text, c.n, &value, c.out_size, c.min, c.max), c.expected)
        << '"' << c.text << "\" n=" << c.n;
    // For a refused text only the result code is checked, not what the destination holds.
    if (c.expected == SUCCEED) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(NumbersTest, ParseUintRangeStoresTheLowBytesLittleEndian) {
  // The 0xAA fill shows which bytes were written. With a width of 2, 0x12345 leaves 45 23 and
  // loses its top digit without an error, because only min and max limit the value, not the width.
  // A caller who wants overflow refused must pass a maximum that fits the width.
  unsigned char out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  ASSERT_EQ(parse_uint_range("74565", 5, out, 2, 0, UINT64_MAX), SUCCEED);  // 0x12345
  EXPECT_EQ(out[0], 0x45);
  EXPECT_EQ(out[1], 0x23);
  EXPECT_EQ(out[2], 0xAA);
  // With a null destination the text is only checked and nothing is stored.
  EXPECT_EQ(parse_uint_range("7", 1, nullptr, 8, 0, 10), SUCCEED);
}

TEST(NumbersTest, ParseUintSuffixed) {
  struct CASE {
    const char* text;
    const char* suffixes;
    int expected;
    uint64_t value;
  };
  // Each suffix is a power of 1024: K is 2^10, M 2^20, G 2^30 and T 2^40. At most one may follow
  // the digits, in the exact case listed in the second column; an empty list allows none.
  const CASE cases[] = {
      {"2K", "KMGT", SUCCEED, 2048},
      {"3M", "KMGT", SUCCEED, 3ULL << 20},
      {"1G", "KMGT", SUCCEED, 1ULL << 30},
      {"1T", "KMGT", SUCCEED, 1ULL << 40},
      {"512", "KMGT", SUCCEED, 512},
      {"5s", "KMGT", FAIL, 0},
      {"K", "KMGT", FAIL, 0},
      {"2k", "KMGT", FAIL, 0},
      {"2K", "", FAIL, 0},
      {"", "KMGT", FAIL, 0},
      {"2KK", "KMGT", FAIL, 0},
      // (2^34 + 1) * 2^40 wraps to 2^40.
      {"17179869185T", "KMGT", SUCCEED, 1ULL << 40},
  };
  for (const CASE& c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(parse_uint_suffixed(c.text, c.suffixes, &value), c.expected) << c.text;
    if (c.expected == SUCCEED) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(NumbersTest, IsDecimalNumber) {
  // Spaces may surround the number but not split it. One sign is allowed, digits may be missing on
  // one side of the point but not on both, and an exponent needs digits before and after its
  // letter.
  const char* good[] = {" -1.5e+3 ", "0", "+7", "1.", ".5", "1e5", "2E-3", "  12  ", "-0.0"};
  const char* bad[] = {"1e", "e5", "1.2.3", ".", "", " ", "+", "1 2", "0x10", "1e+", "--1", "1,5"};
  for (const char* text : good) EXPECT_EQ(is_decimal_number(text), SUCCEED) << '"' << text << '"';
  for (const char* text : bad) EXPECT_EQ(is_decimal_number(text), FAIL) << '"' << text << '"';
}

TEST(NumbersTest, HexDigits) {
  // The round trip covers 0 to 15. Only lower-case letters are written and read, so 'A' gives -1
  // just like 'g', and a value outside the range gives a NUL character.
  for (int v = 0; v < 16; v++) EXPECT_EQ(hex_digit_value(hex_digit_char(v)), v);
  EXPECT_EQ(hex_digit_char(10), 'a');
  EXPECT_EQ(hex_digit_char(16), '\0');
  EXPECT_EQ(hex_digit_char(-1), '\0');
  EXPECT_EQ(hex_digit_value('A'), -1);
  EXPECT_EQ(hex_digit_value('g'), -1);
}
