// convert_to_utf8: unknown encodings, the UTF-16/UTF-32 family, and a sample of code pages whose
// input bytes were produced once by Python's codecs from the expected text.
#include <gtest/gtest.h>

#include <string>

#include "yvncommon/common.h"
#include "yvncommon/utf8.h"
#include "yvnencoding/encoding.h"

namespace {

using namespace std::string_literals;

// Every case goes through convert_to_utf8, which takes raw bytes and an encoding name and returns
// UTF-8 text. Three tables of rows feed the one parameterized test: names that are not converted,
// the UTF-16/UTF-32 family, and single code pages. Three further tests stand apart from the
// tables: one runs the whole encoding table over the same byte string, one gives malformed UTF-8,
// and one uses text of many thousand bytes. The rows also fix where a text ends, since a zero
// character cuts it and an incomplete last character is dropped.
struct CONVERT_CASE {
  const char* encoding;
  // Held as std::string rather than a C string, because the input may contain zero bytes. A row
  // with such bytes needs the s suffix on its literal; without it the string would stop at the
  // first zero and the row would test less than it shows.
  std::string bytes;
  std::string utf8;
};

// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// CONVERT_CASE. A failure then names the encoding instead of dumping the struct.
void PrintTo(const CONVERT_CASE& c, std::ostream* os) { *os << "encoding '" << c.encoding << "'"; }

class Convert : public testing::TestWithParam<CONVERT_CASE> {};

TEST_P(Convert, ToUtf8) {
  const CONVERT_CASE& c = GetParam();
  EXPECT_EQ(c.utf8, convert_to_utf8(c.bytes, c.encoding));
}

// A name that is not found leaves the bytes as they are, apart from the cut at the first zero
// byte: "a\0b" gives "a". Names are matched with regard to case, so CP1251 is unknown while cp1251
// would be found. The empty name also passes bytes through, although find_codepage resolves it to
// code page 0.
const CONVERT_CASE kUnconverted[] = {
    {"", "plain \xC3\xA9 bytes", "plain \xC3\xA9 bytes"},
    {"CP1251", "\xCF\xF0", "\xCF\xF0"},
    {"windows-1251", "\xCF\xF0", "\xCF\xF0"},
    {"NO-SUCH-ENCODING", "a\0b"s, "a"},
};

INSTANTIATE_TEST_SUITE_P(Unknown, Convert, testing::ValuesIn(kUnconverted));

// Surrogate pairs are joined: 3D D8 00 DE is D83D DE00 in little-endian order, so 10000 + (3D <<
// 10) + 200 = 1F600 in hex, or F0 9F 98 80 in UTF-8. A lone surrogate becomes U+FFFD and the
// character after it is kept. In UTF-32, 00 00 11 00 is 110000, one past the last code point, and
// is replaced too.
const CONVERT_CASE kUnicode[] = {
    {"UTF-16", "A\0B\0"s, "AB"},
    {"1200", "A\0B\0"s, "AB"},
    {"UTF-16",
     "\xFF\xFE"
     "A\0"s,
     "\xEF\xBB\xBF"
     "A"},  // the byte order mark stays
    {"UTF-16", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
    {"UTF-16",
     "\x00\xD8"
     "A\0"s,
     "\xEF\xBF\xBD"
     "A"},
    {"UTF-16", "\x00\xDC"s, "\xEF\xBF\xBD"},
    {"UTF-16", "A\0B"s, "A"},        // an odd last byte is ignored
    {"UTF-16", "A\0\0\0B\0"s, "A"},  // the text ends at U+0000
    {"UTF-16", "\x1F\x04\x40\x04"s, "\xD0\x9F\xD1\x80"},
    {"UNICODEFFFE", "\xFE\xFF\0A"s,
     "\xEF\xBB\xBF"
     "A"},
    {"1201", "\0A\0B"s, "AB"},
    {"UTF-32", "\x00\xF6\x01\x00"s, "\xF0\x9F\x98\x80"},
    {"UTF-32", "A\0\0\0B\0"s, "A"},
    {"UTF-32", "\0\0\x11\0"s, "\xEF\xBF\xBD"},
    {"UTF-32", "\0\xD8\0\0"s, "\xEF\xBF\xBD"},
    {"UTF-32BE", "\0\0\0A\0\x01\xF6\x00"s, "A\xF0\x9F\x98\x80"},
    {"12001", "\0\0\xFE\xFF\0\0\0Z"s, "\xEF\xBB\xBFZ"},
    {"UTF-16", "", ""},
    // The other names of the line-end table are converted as their code page is.
    {"UTF-16LE", "A\0B\0"s, "AB"},
    {"UNICODE", "A\0B\0"s, "AB"},
    {"UTF16", "A\0B\0"s, "AB"},
    {"UNICODEBIG", "\0A\0B"s, "AB"},
    {"UTF-16BE", "\0A\0B"s, "AB"},
    {"UTF32LE", "A\0\0\0B\0\0\0"s, "AB"},
    {"UTF32BE", "\0\0\0A\0\0\0B"s, "AB"},
};

INSTANTIATE_TEST_SUITE_P(Unicode, Convert, testing::ValuesIn(kUnicode));

// Input bytes from Python 3.11's codecs (named in the comments) for the UTF-8 text beside them.
// Only code pages that Wine converts too (it lacks e.g. 50220, 51932, 51949 and 54936).
const CONVERT_CASE kCodepages[] = {
    {"WINDOWS-1251", "\xCF\xF0\xE8\xE2\xE5\xF2\x2C\x20\xEC\xE8\xF0",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\x2C\x20\xD0\xBC\xD0\xB8\xD1\x80"},  // cp1251
    {"1252", "\x43\x61\x66\xE9\x20\x80\x20\x89",
     "\x43\x61\x66\xC3\xA9\x20\xE2\x82\xAC\x20\xE2\x80\xB0"},  // cp1252
    {"cp866", "\x8F\xE0\xA8\xA2\xA5\xE2",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},                        // cp866
    {"IBM437", "\x80\x20\xCE\x20\xAB", "\xC3\x87\x20\xE2\x95\xAC\x20\xC2\xBD"},  // cp437
    {"IBM850", "\xA5\x61\x6E\x64\xA3\x20\xB8",
     "\xC3\x91\x61\x6E\x64\xC3\xBA\x20\xC2\xA9"},  // cp850
    {"SHIFT_JIS", "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67",
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83"
     "\x88"},  // cp932
    {"GB2312", "\xD6\xD0\xCE\xC4\xD7\xD6\xB7\xFB",
     "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6"},  // gbk
    {"KS_C_5601-1987", "\xC7\xD1\xB1\xB9\xBE\xEE",
     "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},  // cp949
    {"BIG5", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5",
     "\xE7\xB9\x81\xE9\xAB\x94\xE4\xB8\xAD\xE6\x96\x87"},  // cp950
    {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // koi8_r
    {"KOI8-U", "\xF0\xD2\xC9\xD7\xA6\xD4\x2C\x20\xBD",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD1\x96\xD1\x82\x2C\x20\xD2\x90"},  // koi8_u
    {"ISO-8859-1", "\xDC\x6E\xEF\x63\xF6\x64\xE9",
     "\xC3\x9C\x6E\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9"},             // latin_1
    {"ISO-8859-15", "\xA4\x20\xBC", "\xE2\x82\xAC\x20\xC5\x92"},  // iso8859_15
    {"WINDOWS-1253", "\xCA\xE1\xEB\xE7\xEC\xDD\xF1\xE1",
     "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1"},  // cp1253
    {"WINDOWS-1250", "\x5A\x61\xBF\xF3\xB3\xE6\x20\x67\xEA\x9C\x6C\xB9",
     "\x5A\x61\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87\x20\x67\xC4\x99\xC5\x9B\x6C\xC4\x85"},  // cp1250
    {"IBM037", "\xC8\x85\x93\x93\x96\x6B\x40\xE6\x96\x99\x93\x84\x5A",
     "\x48\x65\x6C\x6C\x6F\x2C\x20\x57\x6F\x72\x6C\x64\x21"},  // cp037
    {"IBM500", "\xC8\x85\x93\x93\x96\x40\x4A\xA7\x5A",
     "\x48\x65\x6C\x6C\x6F\x20\x5B\x78\x5D"},  // cp500
    {"MACINTOSH", "\x43\x61\x66\x8E\x20\xCE\x20\x9F",
     "\x43\x61\x66\xC3\xA9\x20\xC5\x92\x20\xC3\xBC"},  // mac_roman
    {"WINDOWS-874", "\xCA\xC7\xD1\xCA\xB4\xD5",
     "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5"},  // cp874
    {"UTF-7", "\x48\x69\x20\x4D\x6F\x6D\x20\x2D\x2B\x4A\x6A\x6F\x2D\x2D\x21",
     "\x48\x69\x20\x4D\x6F\x6D\x20\x2D\xE2\x98\xBA\x2D\x21"},  // utf_7
    {"US-ASCII", "\x70\x6C\x61\x69\x6E\x20\x74\x65\x78\x74",
     "\x70\x6C\x61\x69\x6E\x20\x74\x65\x78\x74"},                                          // ascii
    {"WINDOWS-1255", "\xF9\xEC\xE5\xED", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},              // cp1255
    {"WINDOWS-1256", "\xE3\xD1\xCD\xC8\xC7", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"},  // cp1256
    {"WINDOWS-1257", "\xC0\xFE\x75\x6F\x6C\x61\x73",
     "\xC4\x84\xC5\xBE\x75\x6F\x6C\x61\x73"},  // cp1257
    {"ISO-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // iso8859_5
    {"ISO-8859-7", "\xC5\xEB\xEB\xDC\xE4\xE1",
     "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},                            // iso8859_7
    {"EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // euc_jp
    {"IBM852", "\x9D\xA2\x64\xAB", "\xC5\x81\xC3\xB3\x64\xC5\xBA"},                  // cp852
    {"X-MAC-CYRILLIC", "\x8F\xF0\xE8\xE2\xE5\xF2",
     "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // mac_cyrillic
    {"UTF-8", "\x47\x72\xC3\xBC\xC3\x9F\x65\x20\xF0\x9F\x98\x80",
     "\x47\x72\xC3\xBC\xC3\x9F\x65\x20\xF0\x9F\x98\x80"},  // utf_8
    {"UTF-8", "\xD0\x9F\xD1\x80", "\xD0\x9F\xD1\x80"},
    {"WINDOWS-1251", "\xCF\xF0", "\xD0\x9F\xD1\x80"},
    {"ANSI", "plain ASCII", "plain ASCII"},
};

// Several rows expect the same Cyrillic word from quite different bytes, for example CF F0 E8 in
// cp1251, 8F E0 A8 in cp866 and F0 D2 C9 in KOI8-R, so a mix-up of these code pages shows as wrong
// text.
INSTANTIATE_TEST_SUITE_P(Codepages, Convert, testing::ValuesIn(kCodepages));

// The decimal code page number serves as the name, which also reaches the table rows that have no
// name. Only well-formed output is asked for, not particular characters.
TEST(Convert, EveryCodepageGivesUtf8OrNothing) {
  // Bytes of every value, so that converters meet what they cannot map.
  std::string bytes;
  // Zero is left out because it can end the text early and hide the bytes after it. The 255 bytes
  // are no multiple of 2 or 4, so the wide encodings also meet an incomplete last character.
  for (int c = 1; c < 256; c++) bytes.push_back(static_cast<char>(c));
  for (const ENCODING_ROW& row : encoding_table()) {
    std::string utf8 = convert_to_utf8(bytes, std::to_string(row.codepage));
    EXPECT_EQ(SUCCEED, is_valid_utf8(utf8)) << row.codepage;
  }
}

// UTF-8 input is checked rather than copied: FF can never occur in it and becomes one U+FFFD, with
// both neighbours kept. The literals are split because the b would otherwise be read as part of
// the hex escape.
TEST(Convert, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(
      "a\xEF\xBF\xBD"
      "b",
      convert_to_utf8("a\xFF"
                      "b",
                      "UTF-8"));
}

// The output outgrows the input here: each round adds 3 bytes of cp1251 but 5 bytes of UTF-8, so
// 15000 bytes become 25000. A result buffer sized by the input would cut the text.
TEST(Convert, LongText) {
  std::string bytes, expected;
  for (int i = 0; i < 5000; i++) {
    bytes += "\xCF\xF0 ";
    expected += "\xD0\x9F\xD1\x80 ";
  }
  EXPECT_EQ(expected, convert_to_utf8(bytes, "WINDOWS-1251"));
  std::string wide;
  for (int i = 0; i < 3000; i++) wide += "\x1F\x04\x40\x04"s;
  // Each round holds two characters of two UTF-8 bytes, so 3000 rounds give 12000 bytes. Only the
  // length is compared.
  EXPECT_EQ(6000u * 2, convert_to_utf8(wide, "UTF-16").size());
}

}  // namespace
