// The matching rules both builds must share: POSIX extended syntax, leftmost-longest, newline
// sensitivity, case folding; rejected patterns; pathological and very long input; per-thread
// caches.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "yvncommon/common.h"
#include "yvnregexp/regexp_engine.h"
#include "yvnregexp/yvnregexp.h"

namespace {

struct SPAN_CASE {
  const char* pattern;
  std::string subject;
  bool icase;
  std::vector<REGEXP_SPAN> expected;  // match, then groups; empty: no match
};

const REGEXP_SPAN kUnset{-1, -1};

class Semantics : public testing::TestWithParam<SPAN_CASE> {};

TEST_P(Semantics, MatchAndGroups) {
  const SPAN_CASE& c = GetParam();
  REGEXP_CACHE_SLOT slot;
  REGEXP_SPAN spans[10];
  int rc = regexp_exec(&slot, c.subject.c_str(), c.pattern, c.icase ? REGEXP_ICASE : 0, spans, 10);
  if (c.expected.empty()) {
    EXPECT_EQ(REGEXP_NO_MATCH, rc);
    return;
  }
  ASSERT_EQ(REGEXP_MATCHED, rc);
  for (size_t i = 0; i < 10; i++) {
    REGEXP_SPAN want = i < c.expected.size() ? c.expected[i] : kUnset;
    EXPECT_EQ(want.start, spans[i].start) << "group " << i;
    EXPECT_EQ(want.end, spans[i].end) << "group " << i;
  }
}

const SPAN_CASE kSemantics[] = {
    // Newline-sensitive anchors, dot and negated brackets; CR is an ordinary character.
    {"^b", "a\nb", false, {{2, 3}}},
    {"a$", "a\nb", false, {{0, 1}}},
    {"^$", "a\n", false, {{2, 2}}},
    {"^a.*$", "a1\na2", false, {{0, 2}}},
    {"a$", "a\r\n", false, {}},
    {"^b", "a\rb", false, {}},
    {".", "\n", false, {}},
    {".", "\r", false, {{0, 1}}},
    {"a.c", "a\nc", false, {}},
    {"a[^b]c", "a\nc", false, {}},
    {"a[[:space:]]c", "a\nc", false, {{0, 3}}},
    {"a\nc", "xa\nc", false, {{1, 4}}},
    {"\\`a", "b\na", false, {}},
    {"a\\'", "a\nb", false, {}},
    // Leftmost, then longest, also for the groups taken from left to right.
    {"x|y|xy", "axy", false, {{1, 3}}},
    {"(a|ab)(c|bcd)(d*)", "abcd", false, {{0, 4}, {0, 2}, {2, 3}, {3, 4}}},
    {"(wee|week)(knights|night)", "weeknights", false, {{0, 10}, {0, 3}, {3, 10}}},
    {"(a*)(a*)", "aaa", false, {{0, 3}, {0, 3}, {3, 3}}},
    {"(a)|b", "b", false, {{0, 1}, kUnset}},
    {"(a|b)*c", "abc", false, {{0, 3}, {1, 2}}},
    {"(.)\\1", "abccd", false, {{2, 4}, {2, 3}}},
    {"(a)?\\1b", "b", false, {}},  // a back-reference to a group that did not take part fails
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)",
     "abcdefghi",
     false,
     {{0, 9}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
    // Repetition: intervals, repeated repetition (never lazy or possessive).
    {"a{2,3}", "aaaa", false, {{0, 3}}},
    {"a{,2}", "aaa", false, {{0, 2}}},
    {"a**", "aa", false, {{0, 2}}},
    {"a+?", "aa", false, {{0, 2}}},
    {"a{0}b", "ab", false, {{1, 2}}},
    // Brackets: leading "]", trailing "-", classes, collating elements, backslash literal.
    {"[]a]+", "x]a]", false, {{1, 4}}},
    {"[^]a]", "]ab", false, {{2, 3}}},
    {"[a-]+", "x-a-", false, {{1, 4}}},
    {"[[:digit:]]+", "ab123c", false, {{2, 5}}},
    {"[[.-.]]", "a-", false, {{1, 2}}},
    {"[\\]]", "\\]", false, {{0, 2}}},
    {"[\x80-\xbf]+", "a\xc3\xa9", false, {{2, 3}}},
    {"caf\xc3\xa9", "un caf\xc3\xa9", false, {{3, 8}}},
    // Ordinary characters where other dialects have operators.
    {")", "a)", false, {{1, 2}}},
    {"a}", "a}", false, {{0, 2}}},
    {"\\n", "n", false, {{0, 1}}},
    {"\\d", "1d", false, {{1, 2}}},
    {"\\.", "a.b", false, {{1, 2}}},
    // GNU escapes.
    {"\\w+", "  foo_1 ", false, {{2, 7}}},
    {"\\W", "a\n", false, {{1, 2}}},
    {"\\<foo\\>", "afoo foo", false, {{5, 8}}},
    {"\\bfoo", "afoo", false, {}},
    {"a\\Bb", "ab", false, {{0, 2}}},
    {"(x.?){2}\\<y", "x-x-y", false, {{0, 5}, {2, 4}}},
    // Case-insensitive matching folds ASCII letters only.
    {"abc", "xABCx", true, {{1, 4}}},
    {"abc", "xABCx", false, {}},
    {"[^a]", "A", true, {}},
    {"[[:lower:]]+", "ABc", true, {{0, 3}}},
    {"(a)\\1", "aA", true, {{0, 2}, {0, 1}}},
    {"\xc3\xa9", "\xc3\x89", true, {}},
};

INSTANTIATE_TEST_SUITE_P(Posix, Semantics, testing::ValuesIn(kSemantics));

// Patterns the C library refuses; every operation treats them as matching nothing.
const char* const kBadPatterns[] = {
    "(",        "(a",    "[a",      "[]",     "a\\",      "*a",      "a|*b",       "^*",
    "(+a)",     "a{1",   "a{2,1}",  "a{x}",   "a{1,2,3}", "a{}",     "a{32768}",   "[[:foo:]]",
    "[[.ab.]]", "[z-a]", "[a-z-9]", "(a)\\2", "(a\\1)",   "(a)|\\1", "[[:alpha:]", "[[=a=]-z]",
};

TEST(BadPattern, MatchesNothingAnywhere) {
  std::vector<GLOBAL_REGEXP> regexps;
  global_regexp_add(&regexps, "bad", "", EXPRESSION_MATCH, '\0', 1);
  for (const char* pattern : kBadPatterns) {
    SCOPED_TRACE(pattern);
    std::string engine;
    size_t groups = 0;
    EXPECT_FALSE(posix_to_engine_syntax(pattern, false, &engine, &groups));
    size_t len = 99;
    EXPECT_EQ(nullptr, regexp_find("a(b)c{1}", pattern, &len));
    EXPECT_EQ(0u, len);
    EXPECT_FALSE(regexp_extract("a(b)c{1}", pattern, "\\0"));
    EXPECT_FALSE(regexp_extract("a(b)c{1}", pattern, nullptr));
    std::optional<std::string> output;
    EXPECT_EQ(FAIL, regexp_filter(regexps, "a(b)c{1}", pattern, 1, nullptr, &output));
    EXPECT_FALSE(output);
    regexps[0].expression = pattern;
    EXPECT_EQ(FAIL, regexp_filter(regexps, "a(b)c{1}", "@bad", 1, nullptr, nullptr));
  }
}

TEST(BadPattern, LeavesTheSlotEmptyForTheNextPattern) {
  REGEXP_CACHE_SLOT slot;
  REGEXP_SPAN span;
  ASSERT_EQ(REGEXP_MATCHED, regexp_exec(&slot, "abc", "b", 0, &span, 1));
  EXPECT_EQ(REGEXP_BAD_PATTERN, regexp_exec(&slot, "abc", "(b", 0, &span, 1));
  EXPECT_EQ(nullptr, slot.compiled);
  EXPECT_EQ(REGEXP_BAD_PATTERN, regexp_exec(&slot, "abc", nullptr, 0, &span, 1));
  ASSERT_EQ(REGEXP_MATCHED, regexp_exec(&slot, "abc", "c", 0, &span, 1));
  EXPECT_EQ(2, span.start);
}

TEST(BadPattern, HostileShapesAreRefused) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  size_t len = 0;
  EXPECT_NE(nullptr, regexp_find("xa", nested(REGEXP_MAX_NESTING).c_str(), &len));
  EXPECT_EQ(1u, len);
  EXPECT_EQ(nullptr, regexp_find("xa", nested(REGEXP_MAX_NESTING + 1).c_str()));
  EXPECT_EQ(nullptr, regexp_find("xa", nested(100000).c_str()));
  EXPECT_EQ(nullptr, regexp_find("xa", ("a" + std::string(5000, '*')).c_str()));
  std::string longest(REGEXP_MAX_PATTERN, 'a');
  EXPECT_NE(nullptr, regexp_find(longest.c_str(), longest.c_str()));
  longest.push_back('a');
  EXPECT_EQ(nullptr, regexp_find(longest.c_str(), longest.c_str()));
}

// Bracket expressions and word assertions are spelled out byte by byte for the engine; the length
// limit applies to that form too, or a pattern within an item key's size takes minutes to compile.
TEST(BadPattern, TranslatedLengthIsLimited) {
  auto repeated = [](const char* unit, int times) {
    std::string pattern;
    for (int i = 0; i < times; i++) pattern += unit;
    return pattern;
  };
  std::string engine;
  size_t groups = 0;
  const std::string brackets = repeated("[\x01-\x60]", 400);  // 2000 bytes, ~160 KB translated
  EXPECT_FALSE(posix_to_engine_syntax(brackets, false, &engine, &groups));
  EXPECT_EQ(nullptr, regexp_find("abc", brackets.c_str()));
  EXPECT_FALSE(regexp_extract("abc", brackets.c_str(), "\\0"));
  // A few hundred of them are still taken, as is the longest pattern of ".".
  EXPECT_TRUE(posix_to_engine_syntax(repeated("[\x01-\x60]", 300), false, &engine, &groups));
  EXPECT_TRUE(posix_to_engine_syntax(repeated("\\b", 400), false, &engine, &groups));
  EXPECT_TRUE(
      posix_to_engine_syntax(std::string(REGEXP_MAX_PATTERN, '.'), false, &engine, &groups));
}

TEST(Cache, FlagsArePartOfTheKey) {
  std::vector<GLOBAL_REGEXP> none;
  EXPECT_EQ(SUCCEED, regexp_filter(none, "ERROR", "error", 0, nullptr, nullptr));
  EXPECT_EQ(FAIL, regexp_filter(none, "ERROR", "error", 1, nullptr, nullptr));
  EXPECT_EQ(SUCCEED, regexp_filter(none, "ERROR", "error", 0, nullptr, nullptr));
}

TEST(Pathological, BacktrackingBombsGiveNoMatch) {
  const std::pair<const char*, std::string> bombs[] = {
      {"(a*)*b", std::string(30, 'a')},
      {"(a|aa)*b", std::string(40, 'a')},
      {"(a+)+$", std::string(40, 'a') + "!"},
      {"(((a*)*)*)*b", std::string(30, 'a')},
  };
  for (const auto& [pattern, subject] : bombs) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(nullptr, regexp_find(subject.c_str(), pattern));
    EXPECT_FALSE(regexp_extract(subject.c_str(), pattern, "\\1"));
  }
}

// The engine's step limit grows with the square of the pattern it compiles, which the translation
// makes many times longer than the pattern as written: this search used to run for minutes.
TEST(Pathological, StepLimitIgnoresTranslatedLength) {
  std::string pattern = "(a|aa)*";
  for (int i = 0; i < 20; i++) pattern += "[\x01-\x60]";
  std::string subject(60, 'a');
  EXPECT_EQ(nullptr, regexp_find(subject.c_str(), pattern.c_str()));
  EXPECT_FALSE(regexp_extract(subject.c_str(), pattern.c_str(), "\\1"));
  std::vector<GLOBAL_REGEXP> none;
  EXPECT_EQ(FAIL, regexp_filter(none, subject.c_str(), pattern.c_str(), 1, nullptr, nullptr));
}

TEST(Pathological, AmbiguousRepetitionStillMatches) {
  // Too many ways to split for the longest-match search: the first match found is taken.
  std::string subject(200, 'x');
  size_t len = 0;
  EXPECT_EQ(subject.c_str(), regexp_find(subject.c_str(), "(xx|x)*$", &len));
  EXPECT_EQ(subject.size(), len);
  EXPECT_EQ(subject, regexp_extract(subject.c_str(), "(xx|x)*$", "\\0"));
}

TEST(LongLine, OneMegabyte) {
  std::string line(1 << 20, 'x');
  line += "needle";
  size_t len = 0;
  EXPECT_EQ(line.c_str(), regexp_find(line.c_str(), ".*", &len));
  EXPECT_EQ(line.size(), len);
  EXPECT_EQ(line.c_str() + (1 << 20), regexp_find(line.c_str(), "needle$", &len));
  EXPECT_EQ(6u, len);
  EXPECT_EQ("needle", regexp_extract(line.c_str(), "^x+(n[a-z]+)$", "\\1"));
  EXPECT_EQ(nullptr, regexp_find(line.c_str(), "x+y"));
  // A group repeated once per character over a long stretch.
  std::string groups = std::string(200000, 'x') + "z";
  EXPECT_NE(nullptr, regexp_find(groups.c_str(), "^(x|y)*z"));
}

TEST(Threads, EachThreadHasItsOwnCache) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t, &failures] {
      std::string digit(1, static_cast<char>('0' + t));
      std::string pattern = "id(" + digit + "+)";
      std::string text = "x id" + digit + digit + " y";
      for (int i = 0; i < 300; i++) {
        size_t len = 0;
        const char* found = regexp_find(text.c_str(), pattern.c_str(), &len);
        std::optional<std::string> group = regexp_extract(text.c_str(), pattern.c_str(), "\\1");
        if (found != text.c_str() + 2 || len != 4 || group != digit + digit) failures[t]++;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::vector<int>(4, 0), failures);
}

}  // namespace
