// Tests of the text helpers: trimming, case, lists, spans, formatting and bounded copies.
#include "yvncommon/str.h"

#include <gtest/gtest.h>

#include <cinttypes>

#include "yvncommon/common.h"

TEST(StrTest, TrimCharsRemoveOnlyFromTheirSideAndCount) {
  // The left and right columns are results of two separate trims, each on its own copy of the
  // text.
  struct CASE {
    const char* text;
    const char* set;
    const char* left;
    size_t left_removed;
    const char* right;
    size_t right_removed;
  };
  // The set is a group of characters in no order. In the second row the left trim drops the quote
  // and the plus and stops at 4, and the right trim drops the space and the quote and stops at 2,
  // so each reports 2.
  const CASE cases[] = {
      {"  ab  ", " ", "ab  ", 2, "  ab", 2},
      {"\"+42\" ", " \"+", "42\" ", 2, "\"+42", 2},
      {"xxx", "x", "", 3, "", 3},
      {"", " ", "", 0, "", 0},
      {"ab", "", "ab", 0, "ab", 0},
  };
  for (const CASE& c : cases) {
    std::string left = c.text, right = c.text;
    EXPECT_EQ(ltrim_chars(left, c.set), c.left_removed) << c.text;
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(rtrim_chars(right, c.set), c.right_removed) << c.text;
    EXPECT_EQ(right, c.right);
  }
}

TEST(StrTest, TrimListSpacesKeepsInnerSpacesAndEmptyElements) {
  struct CASE {
    const char* text;
    char delimiter;
    const char* expected;
  };
  // An element made only of spaces becomes empty but keeps its delimiters, so " , ," still has
  // three elements. Only the given delimiter counts: with ';' the spaces around a comma are plain
  // text and stay.
  const CASE cases[] = {
      {"a , b", ',', "a,b"}, {" \tweb server ,\tdb ", ',', "web server,db"},
      {" , ,", ',', ",,"},   {"a ; b , c", ';', "a;b , c"},
      {"", ',', ""},
  };
  for (const CASE& c : cases) {
    std::string text = c.text;
    trim_list_spaces(text, c.delimiter);
    EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
  }
}

TEST(StrTest, StripTrailingZerosOnlyTouchesFractions) {
  // When the whole fraction is zero the point goes too. A number without a point is left alone, or
  // "100" would shrink to "1". So is one with an exponent, as "1.50e10" would otherwise turn into
  // "1.50e1", a different value.
  const std::pair<const char*, const char*> cases[] = {
      {"10.50", "10.5"}, {"10.0", "10"},         {"100", "100"},         {"0.000", "0"},
      {"10.5", "10.5"},  {"1.50e10", "1.50e10"}, {"1.0E+10", "1.0E+10"}, {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string s = text;
    strip_trailing_zeros(s);
    EXPECT_EQ(s, expected) << text;
  }
}

TEST(StrTest, CaseFunctions) {
  std::string s = "Mixed-Case 1";
  str_to_upper(s);
  EXPECT_EQ(s, "MIXED-CASE 1");

  // The limit of 3 hides the differing tails.
  EXPECT_EQ(strncase_compare("ABCdef", "abcXYZ", 3), 0);
  EXPECT_LT(strncase_compare("abc", "abd", 3), 0);
  EXPECT_GT(strncase_compare("abc", "ab", 3), 0);  // the shorter one ends first
  // A limit beyond both texts is harmless, as the comparison ends where they end.
  EXPECT_EQ(strncase_compare("ab", "AB", 10), 0);

  // The result is an offset into the searched text: "Total " takes six characters.
  EXPECT_EQ(strcase_find("Total Processor Time", "PROCESSOR"), 6u);
  EXPECT_EQ(strcase_find("abc", ""), 0u);
  EXPECT_EQ(strcase_find("abc", "abcd"), std::string_view::npos);
  // The match fails at offset 0 on the second letter, and the search must still try offset 1.
  EXPECT_EQ(strcase_find("aab", "AB"), 1u);
}

TEST(StrTest, InDelimitedListMatchesWholeElementsOnly) {
  struct CASE {
    const char* list;
    const char* value;
    int expected;
  };
  const CASE cases[] = {
      {"127.0.0.1,10.0.0.1", "10.0.0.1", SUCCEED},
      {"127.0.0.1,10.0.0.1", "127.0.0.1", SUCCEED},
      {"127.0.0.1,10.0.0.1", "10.0.0", FAIL},
      {"a,,b", "", SUCCEED},
      {"ab", "a", FAIL},
      {"", "", SUCCEED},
      {"a;b", "b", SUCCEED},
  };
  for (const CASE& c : cases) {
    // The delimiter follows from the list itself: a semicolon if it holds one, otherwise a comma.
    char delimiter = std::string_view(c.list).find(';') != std::string_view::npos ? ';' : ',';
    EXPECT_EQ(in_delimited_list(c.list, c.value, delimiter), c.expected)
        << c.list << " / " << c.value;
  }
}

TEST(StrTest, ReplaceSpanSetsEndToTheReplacementsLastCharacter) {
  std::string text = "echo $1 done";
  // The end offset is inclusive: "$1" takes offsets 5 and 6. After the five characters of "hello"
  // go in at 5, the end moves to 5 + 5 - 1 = 9, so a loop that adds one resumes just behind the
  // inserted text.
  size_t end = 6;
  replace_span(text, 5, end, "hello");
  EXPECT_EQ(text, "echo hello done");
  EXPECT_EQ(end, 9u);

  // An empty replacement at offset 0 gives 0 + 0 - 1, which wraps to the largest size_t; adding
  // one brings it back to 0.
  end = 4;
  replace_span(text, 0, end, "");
  EXPECT_EQ(text, "hello done");
  EXPECT_EQ(end + 1, 0u);  // a scanning loop resumes at offset 0

  end = 50;
  replace_span(text, 2, end, "x");  // out of range: nothing changes
  EXPECT_EQ(text, "hello done");
  EXPECT_EQ(end, 50u);
}

TEST(StrTest, ProgramBasename) {
  EXPECT_EQ(program_basename("C:\\Program Files\\agent.exe"), "agent.exe");
  EXPECT_EQ(program_basename("/usr/sbin/agent"), "agent");
  // Both kinds of slash separate, whatever the platform, and the last of either decides. A path
  // ending in a separator gives an empty name.
  EXPECT_EQ(program_basename("C:/a\\b/c.exe"), "c.exe");
  EXPECT_EQ(program_basename("agent"), "agent");
  EXPECT_EQ(program_basename("dir/"), "");
}

TEST(StrTest, FormattingGrowsAsNeeded) {
  std::string long_arg(1500, 'x');
  // The closing "|7]" stands behind the long argument, so a result cut short at any length would
  // fail the comparison.
  EXPECT_EQ(yvn_format("[%s|%d]", long_arg.c_str(), 7), "[" + long_arg + "|7]");
  EXPECT_EQ(yvn_format("%s", ""), "");
  EXPECT_EQ(yvn_format("%zu|%" PRIu64 "|%lld", size_t{7}, UINT64_MAX, -5LL),
            "7|18446744073709551615|-5");

  std::string text = "a";
  // Appending keeps what the string already holds, here "a" before "005".
  str_append_format(text, "%03d", 5);
  str_append_format(text, "%s", long_arg.c_str());
  EXPECT_EQ(text, "a005" + long_arg);
}

TEST(StrTest, BoundedWritesStayInsideTheBuffer) {
  char buf[8] = "#######";
  // The result counts the characters actually written, 5 - 1 = 4 here, and not the 8 that snprintf
  // would report as needed. It cannot be used to detect a cut.
  EXPECT_EQ(format_into(buf, 5, "%s", "abcdefgh"), 4u);
  EXPECT_STREQ(buf, "abcd");
  // Offset 4 holds the terminator, so offset 5 is the first byte past the stated size and must be
  // untouched.
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(format_into(buf, sizeof(buf), "%d", 42), 2u);
  EXPECT_STREQ(buf, "42");
  // A size of 0 writes nothing, not even a terminator, so the earlier text stays.
  EXPECT_EQ(format_into(buf, 0, "%s", "zzz"), 0u);
  EXPECT_STREQ(buf, "42");

  char dest[8] = "#######";
  // Unlike format_into, this returns the full source length, so a result not below the size means
  // the text was cut: 10 against 4, with three characters and the terminator stored.
  EXPECT_EQ(copy_bounded(dest, "abcdefghij", 4), 10u);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], '#');
  EXPECT_EQ(copy_bounded(dest, "ab", sizeof(dest)), 2u);
  EXPECT_STREQ(dest, "ab");
  // The source length is returned even when there is no room to write.
  EXPECT_EQ(copy_bounded(dest, "zz", 0), 2u);
  EXPECT_STREQ(dest, "ab");
}

TEST(StrTest, ResultCodeNames) {
  EXPECT_STREQ(result_code_name(SUCCEED), "SUCCEED");
  EXPECT_STREQ(result_code_name(NOTSUPPORTED), "NOTSUPPORTED");
  EXPECT_STREQ(result_code_name(CONFIG_ERROR), "CONFIG_ERROR");
  // Numbers without a name, negative or positive, give a fixed text, so the result can be printed
  // as it is.
  EXPECT_STREQ(result_code_name(-8), "unknown");
  EXPECT_STREQ(result_code_name(1), "unknown");
}
