// Tests of the conversions between UTF-8, code pages and wide text.
#include "yvncommon/wide.h"

#include <gtest/gtest.h>

#include "yvncommon/common.h"

TEST(WideTest, Utf8RoundTrips) {
  struct CASE {
    const char* utf8;
    const wchar_t* wide;
  };
  const CASE cases[] = {
      {"plain ascii", L"plain ascii"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", L"\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"C:\\\xe6\x97\xa5\xe6\x9c\xac\\x", L"C:\\\u65e5\u672c\\x"},
      {"\xf0\x9f\x98\x80!", L"\U0001F600!"},  // a surrogate pair in UTF-16
  };
  for (const CASE& c : cases) {
    EXPECT_EQ(utf8_to_wide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(wide_to_utf8(c.wide), c.utf8);
  }
  EXPECT_EQ(utf8_to_wide(""), L"");
  EXPECT_EQ(wide_to_utf8(L""), "");
  EXPECT_EQ(utf8_to_wide(std::string_view("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(WideTest, InvalidUtf8BecomesReplacementCharacters) {
  std::wstring wide = utf8_to_wide(
      "a\xff"
      "b");
  ASSERT_GE(wide.size(), 3u);
  EXPECT_EQ(wide.front(), L'a');
  EXPECT_EQ(wide[1], L'\uFFFD');
  EXPECT_EQ(wide.back(), L'b');
}

// One U+FFFD per maximal ill-formed subpart (the Unicode Standard's recommended practice). Where
// the Windows build's converter (Wine's MultiByteToWideChar when tested) still differs, its
// answer is pinned in `system` with the reason; real Windows may follow the practice there.
TEST(WideTest, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct CASE {
    std::string_view bytes;
    const wchar_t* unicode;
    const wchar_t* system;  // nullptr: the same as `unicode`
    const char* why;
  };
  // Wine checks the second byte's narrower range (after E0, ED, F0, F4) only once the whole
  // sequence is there, so the lead and that byte go together.
  const char* late_range = "Wine joins a second byte outside the lead's range to the lead";
  // When fewer bytes are left than the lead announces, Wine replaces all of them at once, also
  // a following character.
  const char* truncated_tail = "Wine takes the rest of a truncated tail as one subpart";
  const CASE cases[] = {
      {"\xe2\x82", L"\uFFFD", nullptr, ""},
      {"\xe2\x82"
       "A",
       L"\uFFFD"
       L"A",
       nullptr, ""},
      {"\xe2\x82\xe2\x82", L"\uFFFD\uFFFD", nullptr, ""},
      {"\xf0\x9f\x98", L"\uFFFD", nullptr, ""},
      {"\xf0\x9f\x98"
       "A",
       L"\uFFFD"
       L"A",
       nullptr, ""},
      {"\xc0\x80", L"\uFFFD\uFFFD", nullptr, ""},
      {"\xc1\xbf", L"\uFFFD\uFFFD", nullptr, ""},
      {"\x80\x80", L"\uFFFD\uFFFD", nullptr, ""},
      {"\xff", L"\uFFFD", nullptr, ""},
      {"\xf5\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", nullptr, ""},
      {"\xf8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", nullptr, ""},
      {"\xe0\xa0", L"\uFFFD", nullptr, ""},
      {"\xf0\x90", L"\uFFFD", nullptr, ""},
      // The example of the Unicode Standard, chapter 3.
      {"a\xf1\x80\x80\xe1\x80\xc2"
       "b\x80"
       "c\x80\xbf"
       "d",
       L"a\uFFFD\uFFFD\uFFFD"
       L"b\uFFFD"
       L"c\uFFFD\uFFFD"
       L"d",
       nullptr, ""},
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD", L"\uFFFD\uFFFD", late_range},
      {"\xed\xbf\xbf", L"\uFFFD\uFFFD\uFFFD", L"\uFFFD\uFFFD", late_range},
      {"\xe0\x80\x80", L"\uFFFD\uFFFD\uFFFD", L"\uFFFD\uFFFD", late_range},
      {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", L"\uFFFD\uFFFD\uFFFD", late_range},
      {"\xf0\x8f", L"\uFFFD\uFFFD", L"\uFFFD", late_range},
      {"\xe2"
       "A",
       L"\uFFFD"
       L"A",
       L"\uFFFD", truncated_tail},
      {"\xf0\x9f"
       "A",
       L"\uFFFD"
       L"A",
       L"\uFFFD", truncated_tail},
  };
  // wchar_t holds UTF-16 only on the Windows build, whose conversion is the system's.
  const bool system_converter = sizeof(wchar_t) == 2;
  for (const CASE& c : cases) {
    const wchar_t* expected = system_converter && c.system != nullptr ? c.system : c.unicode;
    std::string hex;
    for (unsigned char b : c.bytes) hex += " " + std::to_string(b);
    EXPECT_EQ(utf8_to_wide(c.bytes), expected) << hex << " " << c.why;
  }
}

TEST(WideTest, CodePages) {
  // "Privet" in Cyrillic in the Windows and DOS Cyrillic pages and in KOI8-R.
  const wchar_t* privet = L"\u041f\u0440\u0438\u0432\u0435\u0442";
  EXPECT_EQ(to_wide("\xcf\xf0\xe8\xe2\xe5\xf2", 1251), privet);
  EXPECT_EQ(to_wide("\x8f\xe0\xa8\xa2\xa5\xe2", 866), privet);
  EXPECT_EQ(to_wide("\xf0\xd2\xc9\xd7\xc5\xd4", 20866), privet);
  EXPECT_EQ(to_wide("caf\xe9", 28591), L"caf\u00e9");
  EXPECT_EQ(to_wide("\xe6\x97\xa5", YVN_CP_UTF8), L"\u65e5");
  EXPECT_EQ(to_wide("abc", YVN_CP_ACP), L"abc");
  EXPECT_EQ(ansi_to_wide("abc"), L"abc");
  EXPECT_EQ(oem_to_wide("abc"), L"abc");
  // The UTF-16 pages cannot be read byte-wise by the system converter.
  EXPECT_EQ(to_wide("a\0", 1200), L"");
  EXPECT_EQ(to_wide("abc", 1), L"abc");
  EXPECT_EQ(to_wide("", 1251), L"");
}

TEST(WideTest, IsWideDigits) {
  EXPECT_EQ(is_wide_digits(L"0123456789"), SUCCEED);
  EXPECT_EQ(is_wide_digits(L""), FAIL);
  EXPECT_EQ(is_wide_digits(L"12a"), FAIL);
  EXPECT_EQ(is_wide_digits(L"-1"), FAIL);
  EXPECT_EQ(is_wide_digits(L"\u0661"), FAIL);  // Arabic-Indic one: not an ASCII digit
}
