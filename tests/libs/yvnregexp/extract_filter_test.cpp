// regexp_find, regexp_extract with output templates, and regexp_filter over global regexps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnregexp/yvnregexp.h"

namespace {

TEST(Find, ReturnsTheMatchInsideTheString) {
  // The caret also matches after a newline, so "^b+" finds "bb" at offset 2, not at the start of
  // the string.
  const char* text = "a\nbb c";
  // 99 is a value no case here can yield, so a length that the call left unwritten would show up.
  size_t len = 99;
  EXPECT_EQ(text + 2, regexp_find(text, "^b+", &len));
  EXPECT_EQ(2u, len);
  EXPECT_EQ(text + 2, regexp_find(text, "^b+"));
  len = 99;
  EXPECT_EQ(nullptr, regexp_find(text, "z", &len));
  EXPECT_EQ(0u, len);
  len = 99;
  EXPECT_EQ(nullptr, regexp_find(nullptr, "a", &len));
  EXPECT_EQ(0u, len);
  // An empty pattern matches at the start with length 0. The length is 0 for a failed search as
  // well, so only the returned pointer tells the two apart.
  EXPECT_EQ(text, regexp_find(text, "", &len));
  EXPECT_EQ(0u, len);
}

// One expansion: the template is applied to the first match of the pattern in the subject. An
// expected nullopt means no output at all, which differs from an empty string.
struct TEMPLATE_CASE {
  const char* pattern;
  const char* subject;
  const char* output_template;
  std::optional<std::string> expected;
};

class Template : public testing::TestWithParam<TEMPLATE_CASE> {};

TEST_P(Template, Expands) {
  const TEMPLATE_CASE& c = GetParam();
  EXPECT_EQ(c.expected, regexp_extract(c.subject, c.pattern, c.output_template));
}

// A reference takes one digit, so "\10" is group 1 followed by "0" and gives "a0". A group that is
// absent or took no part expands to nothing, but "\@" in that case gives no result. "\@" also
// drops the template text before it and keeps what follows: "id=\@" gives "42" and "\@ after"
// gives "42 after". A null or empty template returns the whole subject, not the match, and still
// needs the pattern to match.
const TEMPLATE_CASE kTemplates[] = {
    {"y+", "xyyz", "<\\0>", "<yy>"},
    {"(a)?b", "b", "[\\1]", "[]"},
    {"b", "b", "\\@", std::nullopt},
    {"(a)?b", "b", "\\@", std::nullopt},
    {"id=([0-9]+)", "x id=42;", "id=\\@", "42"},
    {"id=([0-9]+)", "x id=42;", "\\@ after", "42 after"},
    {"(x)", "x", "a\\\\b", "a\\b"},
    {"(x)", "x", "a\\xb", "a\\xb"},
    {"(x)", "x", "end\\", "end\\"},
    {"(a)", "a", "\\10", "a0"},
    {"(a)", "a", "<\\9>", "<>"},
    {"(a)(b)", "ab", "\\2\\1", "ba"},
    {"(h)", "h", "[\\\\\\1]", "[\\h]"},
    {"(k)=(v)", "k=v", "", "k=v"},
    {"(k)=(v)", "the k=v pair", nullptr, "the k=v pair"},
    {"(k)=(v)", "the k=v pair", "", "the k=v pair"},
    {"z", "the k=v pair", "\\0", std::nullopt},
    {"(", "(", "\\0", std::nullopt},
    {"^$", "", "[\\0]", "[]"},
};

INSTANTIATE_TEST_SUITE_P(Extract, Template, testing::ValuesIn(kTemplates));

// A null template would return the whole subject, so the second call checks that a null subject is
// caught in that form too.
TEST(Extract, NullStringGivesNothing) {
  EXPECT_FALSE(regexp_extract(nullptr, "a", "\\0"));
  EXPECT_FALSE(regexp_extract(nullptr, "a", nullptr));
}

// Three rounds make the later calls meet whatever the earlier ones left cached for this pattern.
TEST(Extract, AlternatingWithFindOnTheSamePattern) {
  // Separate slots: both keep their own compiled form and flags.
  for (int i = 0; i < 3; i++) {
    EXPECT_NE(nullptr, regexp_find("key=val", "(k[a-z]*)=(v[a-z]*)"));
    EXPECT_EQ("val", regexp_extract("key=val", "(k[a-z]*)=(v[a-z]*)", "\\2"));
    EXPECT_EQ("key=val", regexp_extract("key=val", "(k[a-z]*)=(v[a-z]*)", nullptr));
  }
}

// Holds the arguments of one global_regexp_add call after the list, in the same order, so a case
// can be written as plain data.
struct ENTRY {
  const char* name;
  const char* expression;
  int type;
  char delimiter;
  // 0 ignores case and 1 respects it. The cases also use 2, which is neither.
  unsigned char case_sensitive;
};

// The pattern is null or empty to pass everything, "@name" to apply the entries of that name, or
// otherwise a regular expression used directly.
struct FILTER_CASE {
  std::vector<ENTRY> entries;
  const char* pattern;
  const char* subject;
  int expected;
};

class Filter : public testing::TestWithParam<FILTER_CASE> {};

// Runs each case with and without an output, since asking for one must not change the result.
TEST_P(Filter, PassesOrNot) {
  const FILTER_CASE& c = GetParam();
  std::vector<GLOBAL_REGEXP> regexps;
  for (const ENTRY& e : c.entries) {
    global_regexp_add(&regexps, e.name, e.expression, e.type, e.delimiter, e.case_sensitive);
  }
  EXPECT_EQ(c.expected, regexp_filter(regexps, c.subject, c.pattern, 1, nullptr, nullptr));
  std::optional<std::string> output;
  EXPECT_EQ(c.expected, regexp_filter(regexps, c.subject, c.pattern, 1, nullptr, &output));
  // Without a template the output of a passing string is the whole string.
  if (c.expected == SUCCEED) {
    // An output that was never set compares unequal to any string, so this also checks that it is
    // set.
    EXPECT_EQ(c.subject, output);
  } else {
    EXPECT_FALSE(output);
  }
}

// All entries of one name must pass. "debug error" satisfies the first entry but holds "debug", so
// the second one fails it.
const std::vector<ENTRY> kErrorNotDebug = {{"x", "error", EXPRESSION_SUBSTRING, '\0', 1},
                                           {"x", "debug", EXPRESSION_NO_SUBSTRING, '\0', 1}};
const std::vector<ENTRY> kWarnErr = {{"l", "warn,err", EXPRESSION_ANY_SUBSTRING, ',', 1}};
// The empty item between the two commas is found in every string, so even "all fine" passes.
const std::vector<ENTRY> kWarnEmptyErr = {{"l", "warn,,err", EXPRESSION_ANY_SUBSTRING, ',', 1}};
// A delimiter at the end adds no empty item, unlike one in the middle, so "all fine" still fails.
const std::vector<ENTRY> kWarnErrTrailing = {{"l", "warn,err,", EXPRESSION_ANY_SUBSTRING, ',', 1}};
// With a zero delimiter the expression is not split: "warn,err" is one text, found in "warn,err!"
// but not in "an err here".
const std::vector<ENTRY> kNoDelimiter = {{"l", "warn,err", EXPRESSION_ANY_SUBSTRING, '\0', 1}};
const std::vector<ENTRY> kCaseless = {{"c", "ERROR", EXPRESSION_SUBSTRING, '\0', 0}};
// With the case value 2 a substring is never found, even when the text is identical. The positive
// types therefore fail, and the negated type in kOddCaseNot passes.
const std::vector<ENTRY> kOddCase = {{"c", "ERROR", EXPRESSION_SUBSTRING, '\0', 2}};
const std::vector<ENTRY> kOddCaseNot = {{"c", "ERROR", EXPRESSION_NO_SUBSTRING, '\0', 2}};
const std::vector<ENTRY> kOddCaseList = {{"c", "a,b", EXPRESSION_ANY_SUBSTRING, ',', 2}};
const std::vector<ENTRY> kMatch = {{"m", "^err(or)?", EXPRESSION_MATCH, '\0', 0}};
const std::vector<ENTRY> kMatchSensitive = {{"m", "^err(or)?", EXPRESSION_MATCH, '\0', 1}};
const std::vector<ENTRY> kNoMatch = {{"n", "debug|trace", EXPRESSION_NO_MATCH, '\0', 1}};
const std::vector<ENTRY> kBadMatch = {{"b", "(", EXPRESSION_MATCH, '\0', 1}};
// A negated entry does not turn a broken expression into a pass: an expression that cannot be
// compiled fails under both match types.
const std::vector<ENTRY> kBadNoMatch = {{"b", "(", EXPRESSION_NO_MATCH, '\0', 1}};
const std::vector<ENTRY> kUnknownType = {{"u", "a", 7, '\0', 1}};
// Names are compared whole and with case, so neither "@errors" nor "@Warnings" selects this entry,
// and a name without entries fails.
const std::vector<ENTRY> kOtherName = {{"warnings", "a", EXPRESSION_SUBSTRING, '\0', 1}};
const std::vector<ENTRY> kEmptyExpression = {{"e", "", EXPRESSION_SUBSTRING, '\0', 1}};

const FILTER_CASE kFilters[] = {
    {{}, nullptr, "anything", SUCCEED},
    {{}, "", "", SUCCEED},
    {{}, "@errors", "", FAIL},
    {kOtherName, "@errors", "a", FAIL},
    {kOtherName, "@Warnings", "a", FAIL},
    {kErrorNotDebug, "@x", "error in module", SUCCEED},
    {kErrorNotDebug, "@x", "debug error", FAIL},
    {kErrorNotDebug, "@x", "all fine", FAIL},
    {kWarnErr, "@l", "an err here", SUCCEED},
    {kWarnErr, "@l", "all fine", FAIL},
    {kWarnEmptyErr, "@l", "all fine", SUCCEED},
    {kWarnErrTrailing, "@l", "all fine", FAIL},
    {kWarnErrTrailing, "@l", "a warning", SUCCEED},
    {kNoDelimiter, "@l", "an err here", FAIL},
    {kNoDelimiter, "@l", "warn,err!", SUCCEED},
    {kCaseless, "@c", "an error", SUCCEED},
    {kOddCase, "@c", "ERROR", FAIL},
    {kOddCaseNot, "@c", "ERROR", SUCCEED},
    {kOddCaseList, "@c", "a,b", FAIL},
    {kMatch, "@m", "ERR: disk", SUCCEED},
    {kMatchSensitive, "@m", "ERR: disk", FAIL},
    {kMatch, "@m", "no\nerror", SUCCEED},
    {kNoMatch, "@n", "x debug", FAIL},
    {kNoMatch, "@n", "x info", SUCCEED},
    {kBadMatch, "@b", "(", FAIL},
    {kBadNoMatch, "@b", "(", FAIL},
    {kUnknownType, "@u", "a", FAIL},
    {kEmptyExpression, "@e", "", SUCCEED},
    {{}, "^[0-9]+$", "12", SUCCEED},
    {{}, "^[0-9]+$", "12a", FAIL},
    {{}, "(", "(", FAIL},
};

INSTANTIATE_TEST_SUITE_P(GlobalRegexps, Filter, testing::ValuesIn(kFilters));

// For a plain pattern a case value such as 5 acts like 1, while in a substring entry a value other
// than 0 and 1 finds nothing.
TEST(Filter, CaseRuleOfAPlainPattern) {
  std::vector<GLOBAL_REGEXP> none;
  EXPECT_EQ(SUCCEED, regexp_filter(none, "Error", "^error", 0, nullptr, nullptr));
  EXPECT_EQ(FAIL, regexp_filter(none, "Error", "^error", 1, nullptr, nullptr));
  EXPECT_EQ(FAIL, regexp_filter(none, "Error", "^error", 5, nullptr, nullptr));
}

TEST(Filter, OutputFromTheTemplate) {
  std::vector<GLOBAL_REGEXP> regexps;
  global_regexp_add(&regexps, "id", "user=([a-z]+)", EXPRESSION_MATCH, '\0', 1);
  // The outer parentheses make "uid=42" group 1 and the digits group 2, so "<\1>" gives
  // "<uid=42>". The first "id" entry would have given "<bob>", which shows which entry was used.
  global_regexp_add(&regexps, "id", "(uid=([0-9]+))", EXPRESSION_MATCH, '\0', 1);
  global_regexp_add(&regexps, "fail", "user=([a-z]+)", EXPRESSION_MATCH, '\0', 1);
  global_regexp_add(&regexps, "fail", "root", EXPRESSION_SUBSTRING, '\0', 1);
  const char* line = "login user=bob uid=42";
  // The same variable serves all calls, so a failing call has to clear the value left by the one
  // before it.
  std::optional<std::string> output;

  EXPECT_EQ(SUCCEED, regexp_filter(regexps, line, "user=([a-z]+)", 1, "name \\1", &output));
  EXPECT_EQ("name bob", output);
  // The last regular expression of the name gives the output.
  EXPECT_EQ(SUCCEED, regexp_filter(regexps, line, "@id", 1, "<\\1>", &output));
  EXPECT_EQ("<uid=42>", output);
  // No output survives a failing later entry.
  EXPECT_EQ(FAIL, regexp_filter(regexps, line, "@fail", 1, "\\1", &output));
  EXPECT_FALSE(output);
  // "\@" without a group 1 does not pass.
  EXPECT_EQ(FAIL, regexp_filter(regexps, line, "login", 1, "\\@", &output));
  EXPECT_FALSE(output);
  // Substring entries give the whole string.
  global_regexp_add(&regexps, "sub", "bob", EXPRESSION_SUBSTRING, '\0', 1);
  EXPECT_EQ(SUCCEED, regexp_filter(regexps, line, "@sub", 1, "\\1", &output));
  EXPECT_EQ(line, output);
  // A null pattern passes other strings, but a null string fails even then.
  EXPECT_EQ(FAIL, regexp_filter(regexps, nullptr, nullptr, 1, nullptr, &output));
  EXPECT_FALSE(output);
}

TEST(GlobalRegexpList, KeepsOrderAndDuplicatesAndIsReusable) {
  std::vector<GLOBAL_REGEXP> regexps;
  global_regexp_add(&regexps, "a", "one", EXPRESSION_SUBSTRING, ',', 0);
  global_regexp_add(&regexps, "a", "one", EXPRESSION_SUBSTRING, ',', 0);
  global_regexp_add(&regexps, "b", "two", EXPRESSION_NO_MATCH, '\0', 1);
  ASSERT_EQ(3u, regexps.size());
  EXPECT_EQ("a", regexps[1].name);
  EXPECT_EQ("one", regexps[1].expression);
  EXPECT_EQ(',', regexps[1].exp_delimiter);
  EXPECT_EQ(0, regexps[1].case_sensitive);
  EXPECT_EQ(EXPRESSION_NO_MATCH, regexps[2].expression_type);
  // Clearing must empty the list but keep its storage, so that filling it again need not allocate.
  size_t capacity = regexps.capacity();
  global_regexp_clear(&regexps);
  EXPECT_TRUE(regexps.empty());
  EXPECT_EQ(capacity, regexps.capacity());
  // After the clear "@a" is a name without entries, so it fails although "one" would have passed
  // before.
  EXPECT_EQ(FAIL, regexp_filter(regexps, "one", "@a", 1, nullptr, nullptr));
}

TEST(FilterUsable, OnlyFiltersThatCanPassSomething) {
  std::vector<GLOBAL_REGEXP> regexps;
  global_regexp_add(&regexps, "words", "a,b", EXPRESSION_ANY_SUBSTRING, ',', 0);
  global_regexp_add(&regexps, "re", "^x+$", EXPRESSION_MATCH, '\0', 1);
  global_regexp_add(&regexps, "mixed", "ok", EXPRESSION_SUBSTRING, '\0', 1);
  // One expression that cannot be compiled spoils the whole name, since each entry has to pass and
  // this one cannot.
  global_regexp_add(&regexps, "mixed", "(bad", EXPRESSION_NO_MATCH, '\0', 0);
  global_regexp_add(&regexps, "strange", "x", 7, '\0', 1);
  // A null or empty pattern is usable because it passes everything. "@" asks for an empty name,
  // which has no entries, and "a{2,1}" has its bounds reversed.
  const struct {
    const char* pattern;
    bool usable;
  } cases[] = {
      {nullptr, true},     {"", true},          {"^a.*b$", true}, {"(open", false},
      {"a{2,1}", false},   {"@words", true},    {"@re", true},    {"@mixed", false},
      {"@strange", false}, {"@missing", false}, {"@", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.usable, regexp_filter_usable(regexps, c.pattern, 1))
        << (c.pattern ? c.pattern : "null");
    // Usability must not depend on the case rule, so the same answer is expected for both.
    EXPECT_EQ(c.usable, regexp_filter_usable(regexps, c.pattern, 0))
        << (c.pattern ? c.pattern : "null");
  }
}

}  // namespace
