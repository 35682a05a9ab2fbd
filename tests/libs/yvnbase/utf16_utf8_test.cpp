// UTF-16 to and from UTF-8: well-formed text both ways, lone surrogates, and one U+FFFD for each
// maximal ill-formed subpart of UTF-8.
#include "yvnbase/utf16_utf8.h"

#include <gtest/gtest.h>

namespace {

// Table-driven checks of the two converters, with the expected bytes and code units written out,
// so that an error made alike in both directions still shows. Well-formed text is converted both
// ways, while malformed text is tested in one direction, because a replacement character does not
// keep what it replaced. The tests share this constant and no other state.
constexpr char16_t FFFD = 0xFFFD;

TEST(Utf16Utf8, WellFormedTextBothWays) {
  const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"Application", "Application"},
      {u"Ereignisanzeige \u00e4\u00f6", "Ereignisanzeige \xc3\xa4\xc3\xb6"},
      {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {std::u16string(1, u'\0'), std::string(1, '\0')},
  };
  // The one-NUL row is built by count, since a plain literal would end at its NUL and repeat the
  // empty row.
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf8, utf16_to_utf8(c.wide));
    EXPECT_EQ(c.wide, utf8_to_utf16(c.utf8));
  }
}

TEST(Utf16Utf8, LoneSurrogatesBecomeReplacementCharacters) {
  const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {{u'a', char16_t(0xD800), u'b'},
       "a\xef\xbf\xbd"
       "b"},
      {{char16_t(0xDC00)}, "\xef\xbf\xbd"},
      {{char16_t(0xD83D)}, "\xef\xbf\xbd"},  // a high surrogate at the end
      // A low surrogate before its high one is two lone surrogates.
      {{char16_t(0xDE00), char16_t(0xD83D)}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.utf8, utf16_to_utf8(c.wide));
}

TEST(Utf16Utf8, EachMaximalIllFormedSubpartBecomesOneReplacementCharacter) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"byte that cannot lead",
       "a\xff"
       "b",
       {u'a', FFFD, u'b'}},
      {"stray continuation bytes", "\x80\x80", {FFFD, FFFD}},
      {"truncated three-byte sequence",
       "\xe2\x82"
       "a",
       {FFFD, u'a'}},
      {"truncated four-byte sequence at the end", "\xf0\x9f\x98", {FFFD}},
      {"overlong form", "\xc0\x80", {FFFD, FFFD}},
      {"surrogate", "\xed\xa0\x80", {FFFD, FFFD, FFFD}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {FFFD, FFFD, FFFD, FFFD}},
      {"sequence cut by a new lead", "\xe6\x97\xe6\x97\xa5", {FFFD, u'\u65e5'}},
  };
  // The second byte decides the count: E2 82 is a valid beginning and gives one U+FFFD, but after
  // ED only 80 to 9F may follow, so in ED A0 80 each byte is replaced by itself.
  for (const auto& c : cases) EXPECT_EQ(c.wide, utf8_to_utf16(c.utf8)) << c.name;
}

}  // namespace
