// The encoding table, code page look-up and the line-end table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"

namespace {

// Each row can be selected by its number, plain and after "cp", and each named row by its name as
// the log items pass it (upper-cased), which selects a row of that name; which one where a name
// repeats is among the look-ups below.
TEST(EncodingTable, EveryRowCanBeSelected) {
  std::span<const ENCODING_ROW> table = encoding_table();
  ASSERT_FALSE(table.empty());
  for (const ENCODING_ROW& row : table) {
    SCOPED_TRACE(row.codepage);
    for (const std::string& number :
         {std::to_string(row.codepage), "cp" + std::to_string(row.codepage)}) {
      uint32_t codepage = 4242;
      EXPECT_EQ(SUCCEED, find_codepage(number, &codepage)) << number;
      EXPECT_EQ(row.codepage, codepage) << number;
    }
    if (row.name == nullptr) continue;
    std::string upper = row.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    uint32_t codepage = 4242;
    ASSERT_EQ(SUCCEED, find_codepage(upper, &codepage)) << row.name;
    const bool same_name = std::any_of(table.begin(), table.end(), [&](const ENCODING_ROW& other) {
      return other.codepage == codepage && other.name != nullptr && upper == other.name;
    });
    EXPECT_TRUE(same_name) << row.name << " selects " << codepage;
  }
}

struct LOOKUP_CASE {
  std::string encoding;
  int result;
  uint32_t codepage;
};

class FindCodepage : public testing::TestWithParam<LOOKUP_CASE> {};

TEST_P(FindCodepage, ByNameNumberOrCpNumber) {
  const LOOKUP_CASE& c = GetParam();
  // A value that no row expects, so a look-up that succeeds without storing its result is noticed.
  uint32_t codepage = 4242;
  EXPECT_EQ(c.result, find_codepage(c.encoding, &codepage));
  // After a failure the stored value is left unchecked; the 0 in those rows is only a filler.
  if (c.result == SUCCEED) {
    EXPECT_EQ(c.codepage, codepage);
  }
}

const LOOKUP_CASE kLookups[] = {
    {"WINDOWS-1251", SUCCEED, 1251},
    {"1251", SUCCEED, 1251},
    {"cp1251", SUCCEED, 1251},
    {"CP1251", FAIL, 0},
    {"windows-1251", FAIL, 0},
    {"", SUCCEED, 0},
    {"ANSI", SUCCEED, 0},
    {"UTF-8", SUCCEED, 65001},
    {"0", SUCCEED, 0},
    {"cp0", SUCCEED, 0},
    {"ISO-2022-JP", SUCCEED, 50220},
    {"50222", SUCCEED, 50222},
    {"cp50222", SUCCEED, 50222},
    {"EUC-JP", SUCCEED, 20932},
    {"51932", SUCCEED, 51932},
    {"50930", SUCCEED, 50930},
    {"UTF-16", SUCCEED, 1200},
    {"UNICODEFFFE", SUCCEED, 1201},
    {"UTF-32BE", SUCCEED, 12001},
    {"UTF-16LE", FAIL, 0},
    {"UNICODE", FAIL, 0},
    {"utf-8", FAIL, 0},
    {"cp", FAIL, 0},
    {"1251 ", FAIL, 0},
    {"01251", FAIL, 0},
    {"4294967297", FAIL, 0},
    {"4294968547", FAIL, 0},  // 1251 + 2^32: no wrapping onto a table row
    {"cp01251", FAIL, 0},
    {"+1251", FAIL, 0},
    {"cpcp1251", FAIL, 0},
    {"00", FAIL, 0},
    {"1250cp", FAIL, 0},
    {"12345", FAIL, 0},
    {std::string(200, 'X'), FAIL, 0},
};

INSTANTIATE_TEST_SUITE_P(Lookups, FindCodepage, testing::ValuesIn(kLookups));

struct LINE_END_CASE {
  const char* encoding;
  size_t width;
  std::string cr, lf;
};

class LineEnds : public testing::TestWithParam<LINE_END_CASE> {};

TEST_P(LineEnds, ByName) {
  const LINE_END_CASE& c = GetParam();
  std::string_view cr, lf;
  size_t width = 0;
  line_end_bytes(c.encoding, &cr, &lf, &width);
  EXPECT_EQ(c.width, width);
  // The comparison includes the length, so missing or extra zero bytes around the CR fail as well.
  EXPECT_EQ(c.cr, cr);
  EXPECT_EQ(c.lf, lf);
}

using namespace std::string_literals;
// The place of the CR shows the byte order: first in its unit for little-endian, last for
// big-endian. The whole name must match, so UTF-16X and UTF- fall back to one-byte line ends, and
// so does the number 1200.
const LINE_END_CASE kLineEnds[] = {
    {"UNICODE", 2, "\r\0"s, "\n\0"s},
    {"unicodelittle", 2, "\r\0"s, "\n\0"s},
    {"UTF-16", 2, "\r\0"s, "\n\0"s},
    {"Utf-16le", 2, "\r\0"s, "\n\0"s},
    {"UTF16", 2, "\r\0"s, "\n\0"s},
    {"UTF16LE", 2, "\r\0"s, "\n\0"s},
    {"UNICODEBIG", 2, "\0\r"s, "\0\n"s},
    {"UnicodeFFFE", 2, "\0\r"s, "\0\n"s},
    {"UTF-16BE", 2, "\0\r"s, "\0\n"s},
    {"utf16be", 2, "\0\r"s, "\0\n"s},
    {"UTF-32", 4, "\r\0\0\0"s, "\n\0\0\0"s},
    {"utf-32le", 4, "\r\0\0\0"s, "\n\0\0\0"s},
    {"UTF32", 4, "\r\0\0\0"s, "\n\0\0\0"s},
    {"UTF32LE", 4, "\r\0\0\0"s, "\n\0\0\0"s},
    {"UTF-32BE", 4, "\0\0\0\r"s, "\0\0\0\n"s},
    {"Utf32Be", 4, "\0\0\0\r"s, "\0\0\0\n"s},
    {"", 1, "\r", "\n"},
    {"UTF-8", 1, "\r", "\n"},
    {"UTF-16X", 1, "\r", "\n"},
    {"UTF-", 1, "\r", "\n"},
    {"1200", 1, "\r", "\n"},
};

INSTANTIATE_TEST_SUITE_P(Names, LineEnds, testing::ValuesIn(kLineEnds));

}  // namespace
