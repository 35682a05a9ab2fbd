// Tests of the block-wise line source against yvnencoding's line reader, and of the line-searching
// items against matching every line one by one.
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
#include "yvncommon/str.h"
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
    FD_HANDLE reference_file(open_file_utf8(path.c_str(), OPEN_READ_BINARY));
    FD_HANDLE source_file(open_file_utf8(path.c_str(), OPEN_READ_BINARY));
    ASSERT_GE(reference_file.get(), 0);
    TEXT_LINE_READER reader;
    ASSERT_EQ(text_line_reader_init(&reader, reference_file.get(), c.encoding), SUCCEED);
    LINE_SOURCE source;
    line_source_init(&source, source_file.get(), c.encoding);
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

// The items against matching every line one by one as read by the line reader, over generated
// patterns and a file with every kind of line end, lines longer than a piece and more than one
// block, with and without conversion, and with start and end lines.
TEST_F(FileLines, ItemsAgreeWithMatchingEachLine) {
  std::string text = awkward_text(5, 1);
  RANDOM_PATTERNS random(31);
  for (int i = 0; i < 3000; ++i) {
    text += random.line(30);
    text += i % 7 == 0 ? "\r\n" : "\n";
  }
  text.insert(1000, std::string("ab\0xa:b\n", 8));
  // Ill-formed UTF-8 around ASCII, which the converter replaces.
  text.insert(3000,
              "x\xe2\x82xa\xed\xa0\x80"
              "ab\xff:b\xc3\n\xe2\x82\xac"
              "xa\n");
  std::string path = write(text);
  // The same lines in UTF-16, where every line is converted before it is matched.
  std::string wide_path = path + ".utf16";
  {
    std::string wide;
    for (char c : text) {
      wide += c;
      wide += '\0';
    }
    std::ofstream(wide_path, std::ios::binary).write(wide.data(), std::streamsize(wide.size()));
  }
  auto expected_value = [](const std::string& file, const char* encoding,
                           const std::string& pattern, const char* output_template, uint64_t start,
                           uint64_t end) {
    FD_HANDLE handle(open_file_utf8(file.c_str(), OPEN_READ_BINARY));
    LINE_SOURCE source;
    line_source_init(&source, handle.get(), encoding);
    FILE_BUDGET budget;
    std::string_view bytes;
    for (uint64_t number = 1; line_source_next(&source, &bytes, budget) > 0; ++number) {
      if (number < start) continue;
      std::string line = convert_to_utf8(bytes, encoding);
      rtrim_chars(line, "\r\n");
      std::optional<std::string> found =
          regexp_extract(line.c_str(), pattern.c_str(), output_template);
      if (found) return found;
      if (number >= end) break;
    }
    return std::optional<std::string>();
  };
  for (int p = 0; p < 36; ++p) {
    std::string pattern = random.pattern(4);
    uint64_t start = random.next(3) == 0 ? random.next(20000) : 0;
    uint64_t end = random.next(3) == 0 ? start + random.next(20000) : 4294967295u;
    const char* output_template = random.next(2) == 0 ? "<\\0>" : "";
    struct {
      const std::string& file;
      const char* encoding;
    } files[] = {{path, ""}, {path, "UTF-8"}, {wide_path, "UTF-16"}};
    for (const auto& f : files) {
      // Converting every line is slow; a few patterns suffice.
      if (f.encoding[0] == 'U' && p % (f.encoding[4] == '1' ? 4 : 2) != 0) continue;
      SCOPED_TRACE(pattern + " encoding " + f.encoding + " lines " + std::to_string(start) + "-" +
                   std::to_string(end));
      ITEM_REQUEST request;
      request.params = {
          f.file, pattern, f.encoding, std::to_string(start), std::to_string(end), output_template};
      ITEM_RESULT result;
      ASSERT_EQ(metric_vfs_file_regexp(request, result), METRIC_OK);
      std::optional<std::string> expected =
          expected_value(f.file, f.encoding, pattern, output_template, start, end);
      EXPECT_EQ(result.string_value, expected.value_or(""));
      request.params.pop_back();
      ITEM_RESULT match;
      ASSERT_EQ(metric_vfs_file_regmatch(request, match), METRIC_OK);
      bool matches = expected_value(f.file, f.encoding, pattern, "", start, end).has_value();
      EXPECT_EQ(match.uint_value, matches ? 1u : 0u);
    }
  }
  std::error_code ignored;
  fs::remove(wide_path, ignored);
}

}  // namespace
