// Our expression layer against the C library's regcomp/regexec (REG_EXTENDED | REG_NEWLINE, with
// REG_ICASE where asked) in the C locale: compile results, match positions and all ten groups.
// Linux only; the cases where the two differ on purpose are listed with their reasons.
#include <gtest/gtest.h>
#include <regex.h>

#include <random>
#include <string>
#include <vector>

#include "yvnregexp/regexp_engine.h"

namespace {

// One result of either side, in a common form so that the two can be compared. The spans mean
// something only when rc is REGEXP_MATCHED.
struct OUTCOME {
  int rc = REGEXP_BAD_PATTERN;
  REGEXP_SPAN spans[10];
};

// Runs the C library. A pattern that regcomp refuses returns early with the default rc,
// REGEXP_BAD_PATTERN, so refusals compare like any other result.
OUTCOME reference(const std::string& pattern, const std::string& subject, bool icase) {
  OUTCOME outcome;
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE | (icase ? REG_ICASE : 0)) != 0) {
    return outcome;
  }
  regmatch_t match[10];
  // Any nonzero result of regexec counts as no match, its errors included.
  outcome.rc = regexec(&re, subject.c_str(), 10, match, 0) == 0 ? REGEXP_MATCHED : REGEXP_NO_MATCH;
  if (outcome.rc == REGEXP_MATCHED) {
    // A group that took no part has -1 for both offsets in regmatch_t, the same form as an unset
    // REGEXP_SPAN, so the copy needs no conversion.
    for (int i = 0; i < 10; i++) outcome.spans[i] = {match[i].rm_so, match[i].rm_eo};
  }
  regfree(&re);
  return outcome;
}

// Runs our layer with the same ten spans. The slot is new for each call, so no pattern compiled
// for an earlier case can influence this one.
OUTCOME ours(const std::string& pattern, const std::string& subject, bool icase) {
  OUTCOME outcome;
  REGEXP_CACHE_SLOT slot;
  outcome.rc = regexp_exec(&slot, subject.c_str(), pattern.c_str(), icase ? REGEXP_ICASE : 0,
                           outcome.spans, 10);
  return outcome;
}

std::string printable(const std::string& text) {
  std::string out;
  // Reading the bytes as unsigned char matters: where char is signed, 0xC3 would be negative,
  // count as below 0x20 and print as FFFFFFC3 instead of C3.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Empty when equal; `groups` false compares only the whole match.
std::string difference(const OUTCOME& a, const OUTCOME& b, bool groups) {
  if (a.rc != b.rc) return "result " + std::to_string(a.rc) + " vs " + std::to_string(b.rc);
  // Two refusals or two failed matches are equal as they stand, and their spans must not be looked
  // at.
  if (a.rc != REGEXP_MATCHED) return "";
  for (int i = 0; i < (groups ? 10 : 1); i++) {
    // Only the first span that differs is reported. Index 0 is the whole match, so a wrong match
    // position is named before any group.
    if (a.spans[i].start != b.spans[i].start || a.spans[i].end != b.spans[i].end) {
      return "group " + std::to_string(i) + ": (" + std::to_string(a.spans[i].start) + "," +
             std::to_string(a.spans[i].end) + ") vs (" + std::to_string(b.spans[i].start) + "," +
             std::to_string(b.spans[i].end) + ")";
    }
  }
  return "";
}

// The subject is passed to both sides through c_str(), so a NUL inside it would end it early.
struct CASE {
  std::string pattern;
  std::string subject;
  bool icase;
};

// No results are written here: the C library supplies them when the test runs, so a new case needs
// only its inputs. Neighbouring cases often mark a limit, such as a{32767}, which compiles, and
// a{32768}, which does not. A case where the two sides differ on purpose belongs in
// kKnownDifferences instead.
const CASE kCases[] = {
    // Anchors and the line feed.
    {"^b", "a\nb", false},
    {"a$", "a\nb", false},
    {"^$", "a\n", false},
    {"$", "a\n", false},
    {"^", "", false},
    {"^a.*$", "a\nb", false},
    {".*", "ab\ncd", false},
    {"[^x]*", "ab\ncd", false},
    {"a$", "a\r\n", false},
    {"^b", "a\rb", false},
    {".", "\r", false},
    {".", "\f", false},
    {"a.c", "a\nc", false},
    {"a[^b]c", "a\nc", false},
    {"(^a|b)", "ba", false},
    {"(a$|b)", "ab", false},
    {"(^|x)a", "xa", false},
    {"\\`a", "b\na", false},
    {"a\\'", "a\nb", false},
    {"x\n^y", "x\ny", false},
    // Alternation and groups.
    {"x|y|xy", "xy", false},
    {"(a|ab)(bcd|c)", "abcd", false},
    {"(wee|week)(knights|night)", "weeknights", false},
    {"(a*)(a*)", "aaa", false},
    {"(.*)x(.*)", "axbxc", false},
    {"(a?)((ab)?)(b?)", "ab", false},
    {"(a)|(b)", "b", false},
    {"((a)|b)+", "ab", false},
    {"(a|b)*", "abab", false},
    {"(ab|a)(bc|c)?", "abc", false},
    {"(.*)(.*)", "abc", false},
    {"(a*)(ab)*(b*)", "ab", false},
    {"(a+|b)*", "ab", false},
    {"(a+|b){0,}", "ab", false},
    {"(a+|b)?", "ab", false},
    {"(a){0}b", "ab", false},
    {"()", "a", false},
    {"(|a)", "a", false},
    {"a|", "b", false},
    {"", "b", false},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", false},
    {"(.)\\1", "abccd", false},
    {"(a)\\1", "aa", false},
    {"(a|b)\\1", "abb", false},
    // Repetition.
    {"a{2,3}", "aaaa", false},
    {"a{,2}", "aaa", false},
    {"a{,}", "aaa", false},
    {"a{0}", "a", false},
    {"a**", "aa", false},
    {"a*?", "aa", false},
    {"a+?", "aa", false},
    {"(a{2}){2}", "aaaaa", false},
    {"x*", "abc", false},
    {"a{32767}", "a", false},
    // Brackets.
    {"[]a]", "]", false},
    {"[^]a]", "b", false},
    {"[a-]", "-", false},
    {"[--z]", "-", false},
    {"[!--]", "-", false},
    {"[[:alpha:]-]", "-", false},
    {"[a-[.z.]]", "q", false},
    {"[[.a.]-z]", "q", false},
    {"[[=a=]]", "a", false},
    {"[\\]]", "\\]", false},
    {"[\\n]", "\\", false},
    {"[.]", "a.b", false},
    {"[$^]", "a^", false},
    {"[[:digit:]]+", "ab123c", false},
    {"[[:upper:]]+", "abCDe", false},
    {"[[:space:]]", "a\nb", false},
    {"[^[:alpha:]]", "ab\n1", false},
    {"[[:punct:]]+", "a!-/:@[`{~b", false},
    {"[[:xdigit:]]+", "xDEADbeefx", false},
    {"[[:cntrl:]]", "a\x7f", false},
    {"[[:blank:]]", "a\tb", false},
    {"[[:graph:]]+", " ab~ ", false},
    {"[[:print:]]+", "\x01 ab\x02", false},
    {"[\x80-\xbf]", "a\xc3\xa9", false},
    {"[\xe9-\xff]", "\xf0", false},
    {"\xc3\xa9", "caf\xc3\xa9", false},
    {"[^a-c]+", "abcxyz", false},
    // Escapes and ordinary characters.
    {"\\n", "n", false},
    {"\\.", "a.b", false},
    {"a\\|b", "a|b", false},
    {"\\(a\\)", "(a)", false},
    {"x\\{", "x{", false},
    {"a}", "a}", false},
    {")", "a)", false},
    {"\\w+", "  foo_1 ", false},
    {"\\W", "\n", false},
    {"\\S", "\n", false},
    {"\\s+", "a \n b", false},
    {"\\bfoo", "a foo", false},
    {"\\Bfoo", "afoo", false},
    {"\\<foo\\>", "a foo b", false},
    {"\\b", "ab", false},
    {"\\B", "ab", false},
    {"\\<", "  ab", false},
    {"\\>", "ab  ", false},
    {"a\\b", "a b", false},
    // Case folding.
    {"a", "A", true},
    {"[a-z]+", "AbC", true},
    {"[^a]", "A", true},
    {"[[:lower:]]", "A", true},
    {"[[:upper:]]", "a", true},
    {"(a)\\1", "aA", true},
    {"ABC", "xabcx", true},
    {"[^A-Z]", "b", true},
    {"\\w", "A", true},
    {"\xc3\xa9", "\xc3\x89", true},
    {"[Z-a]", "_", true},
    // Patterns that do not compile.
    {"(", "a", false},
    {"(a", "a", false},
    {"[a", "a", false},
    {"[]", "]", false},
    {"a\\", "a", false},
    {"*a", "a", false},
    {"a|*b", "a", false},
    {"^*", "a", false},
    {"$*", "a", false},
    {"\\b*", "a", false},
    {"(*a)", "a", false},
    {"(+a)", "a", false},
    {"a|?", "a", false},
    {"{1}", "a", false},
    {"a{1", "a", false},
    {"a{1,", "a", false},
    {"a{x}", "a", false},
    {"a{}", "a", false},
    {"a{2,1}", "a", false},
    {"a{1,2,3}", "a", false},
    {"a{32768}", "a", false},
    {"[[:foo:]]", "a", false},
    {"[[.ab.]]", "a", false},
    {"[[.space.]]", " ", false},
    {"[a-z-9]", "-", false},
    {"[a--]", "-", false},
    {"[[:alpha:]-z]", "-", false},
    {"[a-[:alpha:]]", "q", false},
    {"[[=a=]-z]", "q", false},
    {"[[:alpha:]", "a", false},
    {"[[:alpha]", "a", false},
    {"(a)\\2", "a", false},
    {"(a\\1)", "a", false},
    {"(a)|b\\1", "b", false},
    {"[z-a]", "a", false},
};

TEST(GlibcReference, CuratedCasesAgree) {
  for (const CASE& c : kCases) {
    // The reference goes first, so a message reads as the C library's result "vs" ours. All ten
    // spans are compared.
    std::string diff = difference(reference(c.pattern, c.subject, c.icase),
                                  ours(c.pattern, c.subject, c.icase), true);
    EXPECT_EQ("", diff) << "pattern '" << printable(c.pattern) << "' subject '"
                        << printable(c.subject) << "' icase " << c.icase;
  }
}

// Where we differ on purpose. Each case pins our result; the C library's is in the reason.
struct KNOWN_DIFFERENCE {
  // The inputs, given to our side only.
  CASE c;
  std::vector<REGEXP_SPAN> expected;  // empty: no match
  // Shown in the trace when the case fails, so it should be enough to judge whether the change in
  // behaviour is acceptable.
  const char* reason;
};

// The spans can be worked out by hand. For a*\B on "ba\n", offset 0 is a word boundary, so nothing
// matches there. At offset 1, taking the "a" ends at 2, again a boundary, so a* gives it back and
// the empty match (1,1) between "b" and "a" remains.
const KNOWN_DIFFERENCE kKnownDifferences[] = {
    {{"(a|ab)(c|bcd)(d*)", "abcd", false},
     {{0, 4}, {0, 2}, {2, 3}, {3, 4}},
     "the C library gives group 1 (0,1), group 2 (1,4), group 3 (4,4); POSIX wants the earlier "
     "group as long as possible"},
    {{"(x|xy)(z|yz)?", "xyz", false},
     {{0, 3}, {0, 2}, {2, 3}},
     "the C library gives group 1 (0,1) and group 2 (1,3), against the same POSIX rule"},
    {{"\\a", "A", true}, {{0, 1}}, "the C library never matches an escaped letter under REG_ICASE"},
    {{"a*\\B", "ba\n", false},
     {{1, 1}},
     "the C library reports (2,2), where a word boundary lies; (1,1) is leftmost"},
    {{"(){2}\\1b", " -b", true},
     {{2, 3}, {2, 2}},
     "the C library finds no match for an empty group repeated and referred to under REG_ICASE"},
    {{"||()", "a", false},
     {{0, 0}, {0, 0}},
     "equal empty matches by several alternatives: the C library takes the first, which leaves "
     "group 1 out"},
};

// The C library is not called here, so these cases hold whatever its version does. They fail only
// when our own result changes.
TEST(GlibcReference, KnownDifferencesAreOurs) {
  for (const KNOWN_DIFFERENCE& k : kKnownDifferences) {
    SCOPED_TRACE(printable(k.c.pattern) + " on " + printable(k.c.subject) + ": " + k.reason);
    OUTCOME outcome = ours(k.c.pattern, k.c.subject, k.c.icase);
    // An empty list means that no match is expected. There are no spans to check then, hence the
    // continue.
    if (k.expected.empty()) {
      EXPECT_EQ(REGEXP_NO_MATCH, outcome.rc);
      continue;
    }
    ASSERT_EQ(REGEXP_MATCHED, outcome.rc);
    for (size_t i = 0; i < 10; i++) {
      // Spans left out of the list must be unset: a case that lists two also requires groups 2 to
      // 9 to be (-1,-1).
      REGEXP_SPAN want = i < k.expected.size() ? k.expected[i] : REGEXP_SPAN{-1, -1};
      EXPECT_EQ(want.start, outcome.spans[i].start) << "group " << i;
      EXPECT_EQ(want.end, outcome.spans[i].end) << "group " << i;
    }
  }
}

// Random patterns over a small alphabet of atoms and operators, and short subjects rich in the
// characters that matter (line feed, CR, case, word and non-word characters). Whole matches and
// compile results must agree; group choices among equal whole matches are covered above.
// Back-references are left to the curated cases: the C library mishandles them after empty
// groups (see the known differences).
TEST(GlibcReference, RandomPatternsAgreeOnTheWholeMatch) {
  // Atoms listed twice, such as "a", "b" and "(", are drawn twice as often. Atoms are joined
  // without regard to syntax, so many patterns do not compile, which tests the refusals as well.
  const char* const atoms[] = {
      "a",   "b",   "a",   "b",   ".",   "[ab]",        "[^a]", "^",    "$",     "\\n",   "\n",
      "\r",  "(",   "(",   ")",   "|",   "*",           "+",    "?",    "{1,2}", "{0}",   "{,1}",
      "\\b", "\\<", "\\>", "\\w", "\\W", "[[:alpha:]]", "[a-]", "[]a]", "{2}",   "[^\n]", "A",
      "\\`", "\\'", "x",   "[.]", "\\.", "{",           "}",    "]",
  };
  // Nine characters and the terminating NUL. The draw below uses % 9 to leave the NUL out, so a
  // character added here needs that number raised too.
  const char subject_chars[] = "ab\nAx.\r -";
  // The seed is fixed and the draws use plain remainders rather than library distributions, so
  // every run sees the same patterns. Adding an atom or a draw changes all the cases that follow.
  std::mt19937 rng(20241222);
  int compared = 0, compiled = 0, matched = 0;
  for (int k = 0; k < 6000; k++) {
    std::string pattern, subject;
    // One to ten atoms make a pattern, so it is never empty, while the subject has zero to nine
    // characters and may be.
    for (int i = 1 + rng() % 10; i > 0; i--) pattern += atoms[rng() % std::size(atoms)];
    for (int i = rng() % 10; i > 0; i--) subject += subject_chars[rng() % 9];
    bool icase = rng() % 4 == 0;
    OUTCOME expected = reference(pattern, subject, icase);
    // The false limits the comparison to the result and the whole match.
    std::string diff = difference(expected, ours(pattern, subject, icase), false);
    EXPECT_EQ("", diff) << "pattern '" << printable(pattern) << "' subject '" << printable(subject)
                        << "' icase " << icase;
    compared++;
    // The counts rest on the C library's results, so they measure the generated mix and not our
    // own behaviour.
    if (expected.rc != REGEXP_BAD_PATTERN) compiled++;
    if (expected.rc == REGEXP_MATCHED) matched++;
  }
  // The alphabet must keep producing a useful mix.
  EXPECT_GT(compiled, compared / 4);
  // Over 6000 rounds this asks for more than 1500 patterns that compile and more than 600 matches.
  // Without it, a change to the atoms could leave mostly refused patterns, which agree trivially.
  EXPECT_GT(matched, compared / 10);
}

// Why a pattern does not compile is told in the C library's words.
TEST(GlibcReference, CompileErrorsAreTheLibrarysTexts) {
  const char* const patterns[] = {
      "app(",  "[",       "(a|b",      "[a",   "[^",     "[[:nope:]]", "[[:alpha:]", "[[.ab.]]",
      "[z-a]", "[a-c-e]", "a{1",       "a{1,", "a{2,1}", "a{x}",       "a{1,x}",     "a{99999}",
      "\\",    "(a)\\2",  "\\1(a)",    "*a",   "+a",     "a|*b",       "(*a)",       "^*",
      "{1}",   "a{,2}{",  "x[[=ab=]]", "[]",   "[[.",
  };
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    regex_t re;
    // REG_NOSUB goes with the REGEXP_NOSUB given to our side, so both compile under corresponding
    // flags.
    const int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB);
    // The list need not hold only bad patterns: where the C library accepts one, our side must
    // report no error, which is the empty string.
    if (rc == 0) {
      regfree(&re);
      EXPECT_EQ("", regexp_compile_error(pattern, REGEXP_NOSUB));
      continue;
    }
    char text[2048];
    // The text is fetched before regfree, since regerror is given the same regex_t.
    regerror(rc, &re, text, sizeof(text));
    regfree(&re);
    EXPECT_EQ(text, regexp_compile_error(pattern, REGEXP_NOSUB));
  }
  // A pattern known to be good, so that the empty result is checked even if the C library refuses
  // the whole list above.
  EXPECT_EQ("", regexp_compile_error("app\\.log", REGEXP_NOSUB));
}

}  // namespace
