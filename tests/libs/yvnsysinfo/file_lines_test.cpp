// Tests of the block-wise line source against yvnencoding's line reader, and of the literal text
// that every match of an expression holds, against the items' answers without it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../yvnregexp/random_patterns.h"
#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"
#include "yvnregexp/yvnregexp.h"
#include "yvnsysinfo/common/file_lines.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

namespace fs = std::filesystem;

// Bytes of a file full of the cases line splitting has: CR, LF and CR LF ends, empty lines, lines
// longer than a piece, a CR LF across the edge of a piece, and no end on the last line.
std::string awkward_text(uint32_t seed, size_t unit) {
  std::string text;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  auto put = [&](char c) {
    // Little-endian units of the given width.
    text += c;
    text.append(unit - 1, '\0');
  };
  while (text.size() < 2 * LINE_SOURCE_BLOCK + 12345) {
    unsigned kind = next() % 20;
    size_t length = kind == 0 ? TEXT_LINE_PIECE / unit - 1 + next() % 3 : next() % 200;
    if (kind == 1) length = (70000 + next() % 70000) / unit;
    for (size_t i = 0; i < length; ++i) put(static_cast<char>('a' + next() % 26));
    switch (next() % 4) {
      case 0:
        put('\r');
        break;
      case 1:
        put('\r');
        put('\n');
        break;
      default:
        put('\n');
    }
  }
  text += "tail";
  return text;
}

class FileLines : public testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() /
            ("yvn_file_lines_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  std::string write(const std::string& bytes) {
    std::ofstream(path_, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::u8string text = path_.u8string();
    return std::string(text.begin(), text.end());
  }
  fs::path path_;
};

TEST_F(FileLines, SameLinesAsTheLineReader) {
  const struct {
    const char* encoding;
    size_t unit;
  } cases[] = {{"", 1}, {"UTF-16", 2}, {"UTF-32", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    std::string path = write(awkward_text(17, c.unit));
    SCOPED_FILE reference_file(open_file_utf8(path.c_str(), OPEN_READ_BINARY));
    SCOPED_FILE source_file(open_file_utf8(path.c_str(), OPEN_READ_BINARY));
    ASSERT_GE(reference_file.fd, 0);
    TEXT_LINE_READER reader;
    ASSERT_EQ(text_line_reader_init(&reader, reference_file.fd, c.encoding), SUCCEED);
    LINE_SOURCE source;
    line_source_init(&source, source_file.fd, c.encoding);
    FILE_BUDGET budget;

    size_t lines = 0;
    for (;;) {
      std::string_view expected, got;
      int expected_length = read_text_line(&reader, &expected);
      int got_length = line_source_next(&source, &got, budget);
      ASSERT_EQ(got_length, expected_length) << "line " << lines;
      ASSERT_EQ(got, expected) << "line " << lines;
      if (got_length <= 0) break;
      ++lines;
    }
    EXPECT_GT(lines, 100u);
  }
}

TEST(NarrowLineLength, AgreesWithTheGeneralRule) {
  const char* windows[] = {"",     "a",    "ab\r\ncd", "ab\rcd", "ab\ncd",  "\r",
                           "\r\n", "\n\r", "abc\r",    "\r\r\n", "a\nb\rc", "no end"};
  for (const char* w : windows) {
    EXPECT_EQ(narrow_line_length(w), text_line_length(w, "\r", "\n", 1)) << w;
  }
}

TEST(RequiredLiteral, Table) {
  const struct {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"FATAL [a-z]+ quota", "FATAL "},
      {"error", "error"},
      {"^error$", "error"},
      {"colou?r", "colo"},
      {"ab*cdef", "cdef"},
      {"ab+c", "ab"},
      {"ab{2,3}cd", "cd"},
      {"a.b.cde", "cde"},
      {"x[a-z]yy[]|]zzz", "zzz"},
      {"[[:alpha:]]+abc[^]]", "abc"},
      {"(a|b)cd", "cd"},
      {"(x(y)z)*wv", "wv"},
      {"\\.conf$", ".conf"},
      {"a\\.?bc", "bc"},
      {"\\wfoo\\b", "foo"},
      {"\\1abc", "abc"},
      // Stacked repetitions: "+?" and "+*" allow none at all.
      {"error: +?x", "error:"},
      {"xa+?", "x"},
      {"xa+*", "x"},
      {"xa+{0,1}", "x"},
      {"xa+{1,2}b", "x"},
      {"xa++b", "xa"},
      // Nothing can be relied on.
      {"a|b", ""},
      {"abc|", ""},
      {"", ""},
      {".*", ""},
      {"(abc", ""},
      {"[abc", ""},
      {"ab{", ""},
      {"abc\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(required_literal(c.pattern), c.literal) << c.pattern;
}

// Every line that matches holds the literal: the shortcut never passes over a matching line.
TEST(RequiredLiteral, EveryMatchHoldsIt) {
  RANDOM_PATTERNS random(9);
  int checked = 0;
  for (int p = 0; p < 4000; ++p) {
    std::string pattern = random.pattern();
    std::string literal = required_literal(pattern);
    if (literal.empty()) continue;
    for (int l = 0; l < 40; ++l) {
      std::string line = random.line();
      if (regexp_find(line.c_str(), pattern.c_str()) == nullptr) continue;
      ++checked;
      ASSERT_NE(line.find(literal), std::string::npos)
          << "pattern '" << pattern << "' line '" << line << "' literal '" << literal << "'";
    }
  }
  EXPECT_GT(checked, 1000);
}

// With an encoding that selects nothing the bytes pass unchanged but no literal is looked for, so
// the two must give the same answers.
TEST_F(FileLines, LiteralShortcutChangesNoAnswer) {
  std::string text = "error:x\nxb\n";
  for (int i = 0; i < 300; ++i) {
    text += "2015-01-01 level" + std::to_string(i % 7) + " item " + std::to_string(i * 31) +
            (i % 5 == 0 ? "\r\n" : "\n");
  }
  text += std::string("nul\0byte abc here\n", 18) + "x\ry abc\rtail abc";
  std::string path = write(text);
  const char* patterns[] = {"item 310$",  "level6 item", "^2015.*item 9(3|4)",
                            "abc",        "byte abc",    "^y abc$",
                            "ta(i)l abc", "e\\.l",       "level[0-9]",
                            "item 1+0",   "^nul$",       "(unclosed",
                            "error: +?x", "xa+?",        "xa+*",
                            "xa+{0,1}"};
  for (const char* pattern : patterns) {
    for (const char* range_end : {"", "150"}) {
      SCOPED_TRACE(std::string(pattern) + " up to " + range_end);
      ITEM_REQUEST fast, plain;
      fast.params = {path, pattern, "", "", range_end};
      plain.params = {path, pattern, "no-such-encoding", "", range_end};
      ITEM_RESULT fast_result, plain_result;
      ASSERT_EQ(metric_vfs_file_regexp(fast, fast_result), METRIC_OK);
      ASSERT_EQ(metric_vfs_file_regexp(plain, plain_result), METRIC_OK);
      EXPECT_EQ(fast_result.string_value, plain_result.string_value);
      ASSERT_EQ(metric_vfs_file_regmatch(fast, fast_result), METRIC_OK);
      ASSERT_EQ(metric_vfs_file_regmatch(plain, plain_result), METRIC_OK);
      EXPECT_EQ(fast_result.uint_value, plain_result.uint_value);
    }
  }
}

}  // namespace
