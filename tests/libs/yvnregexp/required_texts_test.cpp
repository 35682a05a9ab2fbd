// Tests of the texts every match of an expression holds: a table of expressions, and generated
// expressions whose matches on generated lines must each hold one of the texts.
#include "yvnregexp/required_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "random_patterns.h"
#include "yvnregexp/line_search.h"

namespace {

TEST(RequiredTexts, Table) {
  const struct {
    const char* pattern;
    bool icase;
    std::vector<std::string> texts;
  } cases[] = {
      {"FATAL [a-z]+ quota", false, {"FATAL "}},
      {"(PANIC|FATAL) disk", false, {"FATAL disk", "PANIC disk"}},
      {"error|warning|fatal", false, {"error", "fatal", "warning"}},
      {"colou?r", false, {"color", "colour"}},
      {"error: +?x", false, {"error:"}},
      {"xa+{0,1}", false, {"x"}},
      {"ab+c", false, {"ab"}},
      {"(ab|cd)+e", false, {"ab", "cd"}},
      {"Error", true, {"error"}},
      {"(a|A)bc", true, {"abc"}},
      {"\\.conf$", false, {".conf"}},
      // Nothing to rely on.
      {"a|b*", false, {}},
      {"abc|", false, {}},
      {"[0-9]{4}-x", false, {"-x"}},
      {".*", false, {}},
      {"(x)*", false, {}},
      {"\\1", false, {}},
      {"^error$", false, {"error"}},
      {"ab*cdef", false, {"cdef"}},
      {"ab{2,3}cd", false, {"bcd"}},
      {"a.b.cde", false, {"cde"}},
      {"x[a-z]yy[]|]zzz", false, {"zzz"}},
      {"[[:alpha:]]+abc[^]]", false, {"abc"}},
      {"(a|b)cd", false, {"acd", "bcd"}},
      {"(x(y)z)*wv", false, {"wv"}},
      {"a\\.?bc", false, {"a.bc", "abc"}},
      {"\\wfoo\\b", false, {"foo"}},
      {"\\1abc", false, {"abc"}},
      {"xa+?", false, {"x"}},
      {"xa+*", false, {"x"}},
      {"xa+{1,2}b", false, {"xa"}},
      {"xa++b", false, {"xa"}},
      {"a|b", false, {"a", "b"}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_texts(c.pattern, c.icase), c.texts) << c.pattern;
  }
}

// Every line that matches holds one of the texts, with and without case.
TEST(RequiredTexts, EveryMatchHoldsOne) {
  RANDOM_PATTERNS random(9);
  int checked = 0;
  for (int p = 0; p < 4000; ++p) {
    std::string pattern = random.pattern();
    bool icase = p % 3 == 0;
    LINE_PATTERN line_pattern;
    if (!line_pattern_init(&line_pattern, pattern.c_str(), icase ? REGEXP_ICASE : 0, 0)) continue;
    if (line_pattern.literals.empty()) continue;
    for (int l = 0; l < 40; ++l) {
      std::string line = random.line();
      if (!line_pattern_matches(&line_pattern, line)) continue;
      ++checked;
      ASSERT_TRUE(line_pattern_may_match(line_pattern, line))
          << "pattern '" << pattern << "' line '" << line << "' icase " << icase;
    }
  }
  EXPECT_GT(checked, 1000);
}

}  // namespace
