// Tests of the UTF-8 checks and measurements.
#include "yvncommon/utf8.h"

#include <gtest/gtest.h>

#include "yvncommon/common.h"

TEST(Utf8Test, IsValidUtf8) {
  // The last two are F4 8F BF BF, which is U+10FFFF, the highest code point, and U+FFFD itself,
  // which is an ordinary valid character when it stands in the input.
  const char* good[] = {"",
                        "plain",
                        "\xd0\x9f\xd1\x80\xd0\xb8",
                        "\xe6\x97\xa5",
                        "\xf0\x9f\x98\x80",
                        "\xf4\x8f\xbf\xbf",
                        "\xef\xbf\xbd"};
  // Counting continuation bytes is not enough. The lead narrows the range of the second byte:
  // after E0 it starts at A0, after ED it ends at 9F, and after F4 it ends at 8F. C0 can begin
  // only overlong forms, and F8 and above begin nothing.
  const char* bad[] = {"\xc0\x80",          // overlong NUL
                       "\xe0\x80\xaf",      // overlong '/'
                       "\xed\xa0\x80",      // surrogate
                       "\xf4\x90\x80\x80",  // above U+10FFFF
                       "\x80",              // stray continuation
                       "a\xfe",
                       "\xff",
                       "\xe6\x97",      // truncated
                       "\xe6\x41\xa5",  // broken sequence
                       "\xf8\x88\x80\x80\x80"};
  for (const char* text : good) EXPECT_EQ(is_valid_utf8(text), SUCCEED) << text;
  for (const char* text : bad) EXPECT_EQ(is_valid_utf8(text), FAIL);
}

TEST(Utf8Test, LengthAndCharSize) {
  // The text takes 1 + 2 + 3 + 4 = 10 bytes but has four characters.
  EXPECT_EQ(utf8_length("a\xd0\x9f\xe6\x97\xa5\xf0\x9f\x98\x80"), 4u);
  EXPECT_EQ(utf8_length(""), 0u);
  // A size of 0 marks a byte that cannot begin a character, so a caller must not step forward by
  // the result unchecked.
  const std::pair<const char*, size_t> sizes[] = {
      {"a", 1},    {"\xd0\x9f", 2}, {"\xe6\x97\xa5", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\x80", 0}, {"\xf8", 0}};
  for (const auto& [text, size] : sizes) EXPECT_EQ(utf8_char_size(text), size);
}

TEST(Utf8Test, PrefixBytesCountsWholeCharactersOnly) {
  struct CASE {
    std::string_view text;
    size_t n;
    size_t bytes;
  };
  // The limit is in characters and the result in bytes. In the third row two characters take 1 + 2
  // = 3 bytes. Counting stops at the first malformed character, so the 'z' behind a stray byte is
  // not reached even though the limit would allow it.
  const CASE cases[] = {
      {"abc", 2, 2},
      {"abc", 10, 3},
      {"a\xd0\x9f\xe6\x97\xa5", 2, 3},
      {"a\xd0\x9f\xe6\x97\xa5", 3, 6},
      {"a\xe6\x97", 5, 1},  // incomplete last character
      {"a\x80z", 5, 1},     // cannot lead
      {"\xd0\x41z", 5, 0},  // lead without its continuation
      {"abc", 0, 0},
  };
  for (const CASE& c : cases) EXPECT_EQ(utf8_prefix_bytes(c.text, c.n), c.bytes) << c.n;
}

TEST(Utf8Test, AppendCharWritesShortestFormOrReplacement) {
  // The rows come in pairs around the points where the form grows by a byte: 7F and 80, 7FF and
  // 800, FFFF and 10000. The view for NUL needs an explicit length, since one made from the bare
  // literal would be empty.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},  // surrogates are no characters
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& [code, bytes] : cases) {
    // The leading "x" shows that the bytes are added to the string and do not replace it.
    std::string out = "x";
    append_utf8_char(out, code);
    EXPECT_EQ(out, "x" + std::string(bytes)) << static_cast<uint32_t>(code);
  }
}

TEST(Utf8Test, DecodeCharTakesOneWellFormedCharacter) {
  struct CASE {
    std::string_view text;
    size_t at;
    size_t size;
    char32_t code;  // kept at 0x2A when nothing is decoded
  };
  // Decoding joins the payload bits: D0 gives 0x10 and 9F gives 0x1F, so the code is 0x10 * 64 +
  // 0x1F = 0x41F. A size of 0 covers both malformed text and an offset at the end.
  const CASE cases[] = {
      {"a\xd0\x9f", 0, 1, U'a'},
      {"a\xd0\x9f", 1, 2, 0x41F},
      {"\xe6\x97\xa5", 0, 3, 0x65E5},
      {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF},
      {"\xc0\x80", 0, 0, 0x2A},          // overlong
      {"\xed\xa0\x80", 0, 0, 0x2A},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0, 0x2A},  // above U+10FFFF
      {"\xe6\x97", 0, 0, 0x2A},          // truncated
      {"\xd0\x41", 0, 0, 0x2A},          // broken
      {"\x80", 0, 0, 0x2A},              // cannot lead
      {"ab", 2, 0, 0x2A},                // past the end
  };
  for (const CASE& c : cases) {
    // The marker is set again for each row, so the second check also proves that a failed decode
    // leaves the output alone.
    char32_t code = 0x2A;
    EXPECT_EQ(decode_utf8_char(c.text, c.at, &code), c.size) << c.at;
    EXPECT_EQ(code, c.code) << c.at;
  }
}

TEST(Utf8Test, IllFormedSubpartsAreReplacedOneEach) {
  // A subpart is the longest run that could still begin a character. E2 82 is such a run and gets
  // one replacement. In ED A0 80 the A0 may not follow ED, so ED stands alone and the other two
  // bytes are strays: three replacements.
  const struct {
    std::string_view bytes;
    size_t first_length;  // utf8_ill_formed_length at 0
    std::string_view replaced;
  } cases[] = {
      {"\xe2\x82", 2, "\xEF\xBF\xBD"},
      {"\xe2\x82x", 2, "\xEF\xBF\xBDx"},
      {"\xed\xa0\x80", 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf4\x90\x80\x80", 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xf0\x9f\x98", 3, "\xEF\xBF\xBD"},
      {"\xf0\x9f\x98\x80\x80", 4, "\xf0\x9f\x98\x80\xEF\xBF\xBD"},  // a whole character first
      {"\xc0\xaf", 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xff", 1, "\xEF\xBF\xBD"},
      {"ok \xd0\x9f", 1, "ok \xd0\x9f"},
      {std::string_view("a\0b", 3), 1, std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) {
    // The length is asked for at offset 0 even when the text there is well formed; the answer is
    // then the size of that whole character, as in the row with 4.
    EXPECT_EQ(utf8_ill_formed_length(c.bytes, 0), c.first_length);
    EXPECT_EQ(utf8_replace_ill_formed(c.bytes), c.replaced);
  }
  // With no byte at the offset the length is 0, the only case here that does not move a scan
  // forward.
  EXPECT_EQ(utf8_ill_formed_length("", 0), 0u);
}
