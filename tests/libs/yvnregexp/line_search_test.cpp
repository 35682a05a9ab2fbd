// Tests of the line search against matching every line one by one, over generated expressions and
// buffers with every kind of line end.
#include "yvnregexp/line_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "random_patterns.h"
#include "yvncommon/common.h"

namespace {

// Line bounds as the layout describes them, one line at a time, written without the search's
// shortcuts: the reference the search is held to.
std::vector<std::pair<size_t, size_t>> reference_lines(const std::string& buffer,
                                                       const LINE_LAYOUT& layout) {
  std::vector<std::pair<size_t, size_t>> lines;
  size_t at = 0;
  while (at < buffer.size()) {
    // A max_line of 0 means no cap, so the line may run to the end of the buffer. Otherwise a line
    // is cut after max_line bytes even without a line end.
    size_t limit = buffer.size() - at;
    if (layout.max_line != 0 && limit > layout.max_line) limit = layout.max_line;
    size_t length = limit;
    for (size_t i = 0; i < limit; i++) {
      char c = buffer[at + i];
      // The line end counts as part of the line, so lengths cover the buffer without gaps. Only
      // the first byte of lf is compared, so this reference holds for line ends of one byte.
      if (c == layout.lf[0]) {
        length = i + 1;
        break;
      }
      if (!layout.cr.empty() && c == layout.cr[0]) {
        // CR LF is taken as one line end only if the LF still lies within the limit. With max_line
        // 7, "abcdef\r\n" gives (0,7), since i + 1 = 7 is not below the limit, and then (7,1) for
        // the LF alone.
        length = i + 1 < limit && buffer[at + i + 1] == layout.lf[0] ? i + 2 : i + 1;
        break;
      }
    }
    lines.emplace_back(at, length);
    // The length is at least 1 here, so the loop always advances. A line end at the very end of
    // the buffer adds no empty line after it.
    at += length;
  }
  return lines;
}

std::string random_buffer(RANDOM_PATTERNS* random, const LINE_LAYOUT& layout) {
  std::string buffer;
  int lines = static_cast<int>(random->next(12));
  for (int i = 0; i < lines; i++) {
    buffer += random->line(random->next(6) == 0 ? 40 : 10);
    // A NUL ends a line in the layout whose lf is NUL. In the others it stays inside the line, and
    // the reference then matches only the text before it, because it passes c_str().
    if (random->next(9) == 0) buffer += '\0';
    // CR and CR LF are written whatever the layout says. With an empty cr, a lone CR is an
    // ordinary byte and joins this piece with the next one into a longer line.
    switch (random->next(6)) {
      case 0:
        buffer += "\r";
        break;
      case 1:
        buffer += "\r\n";
        break;
      case 2:
        // This leaves the switch, not the loop, but the loop is at its last pass anyway.
        if (i + 1 == lines) break;  // a last line without its end
        [[fallthrough]];
      default:
        buffer += layout.lf;
    }
  }
  return buffer;
}

TEST(LineSearch, SameLinesAsMatchingEachLine) {
  RANDOM_PATTERNS random(23);
  LINE_LAYOUT layouts[3];
  layouts[1].max_line = 7;  // long lines cut into pieces, a CR LF across a cut
  layouts[2].cr = "";
  // The explicit length is needed: a view built from "\0" alone would be empty.
  layouts[2].lf = std::string_view("\0", 1);
  int matched = 0, with_literals = 0;
  for (int round = 0; round < 3000; round++) {
    std::string pattern = random.pattern();
    int flags = random.next(3) == 0 ? REGEXP_ICASE : 0;
    const LINE_LAYOUT& layout = layouts[random.next(3)];
    LINE_PATTERN line_pattern;
    bool compiles = line_pattern_init(&line_pattern, pattern.c_str(), flags, 0);
    if (!line_pattern.literals.empty()) with_literals++;
    for (int b = 0; b < 8; b++) {
      std::string buffer = random_buffer(&random, layout);
      std::vector<uint64_t> expected;
      std::vector<std::pair<size_t, size_t>> lines = reference_lines(buffer, layout);
      // One limit in four is a small number, 0 included, where no line may be reported. UINT64_MAX
      // stands for no limit.
      uint64_t last_line = random.next(4) == 0 ? random.next(8) : UINT64_MAX;
      REGEXP_CACHE_SLOT slot;
      for (size_t i = 0; i < lines.size() && i < last_line; i++) {
        std::string text(line_text(buffer, layout, lines[i].first, lines[i].second));
        if (regexp_exec(&slot, text.c_str(), pattern.c_str(), flags, nullptr, 0) ==
            REGEXP_MATCHED) {
          expected.push_back(i + 1);
        }
      }
      std::vector<uint64_t> got;
      LINE_CURSOR cursor;
      // Without counting, lines are told apart by their offsets only.
      cursor.count = last_line != UINT64_MAX || random.next(2) == 0;
      LINE_FOUND found;
      // A pattern that does not compile leaves got empty, so the comparison below also fails if it
      // was refused although some line matches it.
      if (compiles) {
        for (;;) {
          // A tiny budget makes the search pause often, so resuming from the cursor is tested
          // along with the matching.
          size_t max_tests = random.next(3) + 1;
          LINE_SEARCH_END end = line_search_next(&line_pattern, buffer, layout, &cursor, last_line,
                                                 max_tests, &found);
          if (end == LINE_SEARCH_END::ENDED) break;
          if (end == LINE_SEARCH_END::PAUSED) continue;
          // The line is looked up by its offset, since found.number is checked only when counting.
          // An offset that starts no line runs the index to lines.size() and fails the assertion.
          size_t index = 0;
          while (index < lines.size() && lines[index].first != found.offset) index++;
          ASSERT_LT(index, lines.size());
          if (cursor.count) {
            EXPECT_EQ(found.number, index + 1);
          }
          EXPECT_EQ(found.length, lines[index].second);
          got.push_back(index + 1);
        }
        // The cursor stops at the end or at the last line, having counted every line.
        uint64_t stop = std::min<uint64_t>(lines.size(), last_line);
        if (cursor.count) {
          EXPECT_EQ(cursor.lines, stop);
        }
        // With 5 lines and last_line 3, stop is 3 and the cursor must stand at the start of the
        // fourth line, lines[3].
        EXPECT_EQ(cursor.offset, stop < lines.size() ? lines[stop].first : buffer.size());
      }
      matched += static_cast<int>(expected.size());
      ASSERT_EQ(got, expected) << "pattern '" << pattern << "' flags " << flags << " buffer '"
                               << buffer << "' literals " << line_pattern.literals.size();
    }
  }
  // Two empty lists are equal too, so these floors keep the test from passing without matches, or
  // without patterns that have literals.
  EXPECT_GT(matched, 2000);
  EXPECT_GT(with_literals, 1000);
}

// The log filter's form: "@name" over generated global regexps of every type and case rule, and
// plain patterns with either case rule, against regexp_filter on each line.
TEST(LineSearch, FilterSameLinesAsFilteringEachLine) {
  RANDOM_PATTERNS random(41);
  const LINE_LAYOUT layout;
  int passed = 0, with_literals = 0;
  for (int round = 0; round < 2000; round++) {
    std::vector<GLOBAL_REGEXP> regexps;
    // There may be no expressions at all, or only ones named "b", so "@a" is also tried with
    // nothing behind it.
    int count = static_cast<int>(random.next(4));
    for (int i = 0; i < count; i++) {
      int type = static_cast<int>(random.next(6));
      // Type 1 gets two pieces joined by a comma, types 3 and up a generated pattern, and types 0
      // and 2 plain text.
      std::string expression = type == 1   ? random.line(3) + "," + random.line(3)
                               : type >= 3 ? random.pattern(3)
                                           : random.line(3);
      global_regexp_add(&regexps, random.next(3) == 0 ? "b" : "a", expression, type,
                        random.next(4) == 0 ? '\0' : ',',
                        static_cast<unsigned char>(random.next(5) == 0 ? 2 : random.next(2)));
    }
    std::string pattern = random.next(4) == 0 ? random.pattern(3) : "@a";
    int case_sensitive = static_cast<int>(random.next(2));
    LINE_PATTERN line_pattern;
    line_pattern_init_filter(&line_pattern, regexps, pattern.c_str(), case_sensitive);
    if (!line_pattern.literals.empty()) with_literals++;
    for (int b = 0; b < 4; b++) {
      std::string buffer = random_buffer(&random, layout);
      std::vector<std::pair<size_t, size_t>> lines = reference_lines(buffer, layout);
      std::vector<size_t> expected, got;
      for (size_t i = 0; i < lines.size(); i++) {
        std::string text(line_text(buffer, layout, lines[i].first, lines[i].second));
        if (regexp_filter(regexps, text.c_str(), pattern.c_str(), case_sensitive, nullptr,
                          nullptr) == SUCCEED) {
          expected.push_back(lines[i].first);
        }
      }
      LINE_CURSOR cursor;
      LINE_FOUND found;
      // With SIZE_MAX as the budget no pause is expected. The loop ends on any result but MATCHED,
      // so a pause would cut got short and show up in the comparison.
      while (line_search_next(&line_pattern, buffer, layout, &cursor, UINT64_MAX, SIZE_MAX,
                              &found) == LINE_SEARCH_END::MATCHED) {
        got.push_back(found.offset);
      }
      passed += static_cast<int>(expected.size());
      ASSERT_EQ(got, expected) << "pattern '" << pattern << "' case " << case_sensitive
                               << " buffer '" << buffer << "'";
    }
  }
  EXPECT_GT(passed, 500);
  EXPECT_GT(with_literals, 300);
}

}  // namespace
