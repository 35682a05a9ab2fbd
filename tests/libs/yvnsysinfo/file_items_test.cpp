// Tests of the vfs.file.* items on real files in a scratch directory: parameters, values,
// encodings, line ranges, templates, the size limit of the contents and the time budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "handler_call.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

namespace fs = std::filesystem;

// Runs the vfs.file.* handlers on files written for the purpose and compares status, value type
// and value. The fixture makes a scratch directory for a test; make_file() writes there and
// returns the path in UTF-8, the form the tests pass to the handlers. The expect_ helpers go
// through call() and check one outcome, so most tests read as lists of parameters and answers. The
// item settings are global: the time budget test changes them and TearDown() puts the defaults
// back for the tests that follow.
std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class FileItems : public testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count in the name keeps the directories of different tests and runs apart.
    dir_ = fs::temp_directory_path() /
           ("yvn_file_items_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a file that cannot be removed does not throw out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    item_settings = ITEM_SETTINGS();
  }

  // Writes `bytes` to a new file in the scratch directory; returns its UTF-8 path.
  std::string make_file(const std::string& name, const std::string& bytes) {
    // Going through u8string makes the name UTF-8 on Windows too, where a narrow string would be
    // read in the system code page and the Cyrillic name would be garbled.
    fs::path path = dir_ / fs::path(std::u8string(name.begin(), name.end()));
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // a handler opens it. Binary mode keeps Windows from turning \n into \r\n, which would change
    // sizes and digests.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return utf8(path);
  }
  std::string missing() const { return utf8(dir_ / "missing"); }
  std::string directory() const { return utf8(dir_); }

  void expect_uint(METRIC_HANDLER handler, const std::vector<std::optional<std::string>>& params,
                   uint64_t value) {
    Call c = call(handler, params);
    // A failed ASSERT returns from this helper alone, not from the calling test; it spares the
    // value checks below, which mean nothing after a failure.
    ASSERT_EQ(c.status, METRIC_OK);
    EXPECT_EQ(c.result.value_types, RESULT_UINT);
    EXPECT_EQ(c.result.uint_value, value);
  }
  void expect_string(METRIC_HANDLER handler, const std::vector<std::optional<std::string>>& params,
                     const std::string& value) {
    Call c = call(handler, params);
    ASSERT_EQ(c.status, METRIC_OK);
    EXPECT_EQ(c.result.value_types, RESULT_STRING);
    EXPECT_EQ(c.result.string_value, value);
  }
  // Failures carry no message of their own.
  void expect_fail(METRIC_HANDLER handler, const std::vector<std::optional<std::string>>& params) {
    Call c = call(handler, params);
    EXPECT_EQ(c.status, METRIC_FAIL);
    EXPECT_EQ(c.result.value_types, 0u);
  }

  fs::path dir_;
};

TEST_F(FileItems, SizeAndExistence) {
  std::string five = make_file("five", "12345");
  std::string empty = make_file("empty", "");
  std::string cyrillic = make_file("файл.txt", "abc");

  expect_uint(metric_vfs_file_size, {five}, 5);
  expect_uint(metric_vfs_file_size, {empty}, 0);
  expect_uint(metric_vfs_file_size, {cyrillic}, 3);
  expect_fail(metric_vfs_file_size, {missing()});
  expect_fail(metric_vfs_file_size, {""});
  expect_fail(metric_vfs_file_size, {});
  // An extra parameter is refused even when it is empty: the count matters, not the content.
  expect_fail(metric_vfs_file_size, {five, ""});

  expect_uint(metric_vfs_file_exists, {five}, 1);
  expect_uint(metric_vfs_file_exists, {cyrillic}, 1);
  // A directory or a missing path is a valid answer of 0 here, whereas the size item fails on a
  // missing path. An empty path fails in both.
  expect_uint(metric_vfs_file_exists, {directory()}, 0);
  expect_uint(metric_vfs_file_exists, {missing()}, 0);
  expect_fail(metric_vfs_file_exists, {""});
  expect_fail(metric_vfs_file_exists, {five, five});
}

TEST_F(FileItems, Times) {
  std::string file = make_file("dated", "x");
  const int64_t modified = 1500000000;
  // The file clock may have another epoch than the system clock, so the Unix time is converted. A
  // whole number of seconds survives the way to the file system and back unrounded.
  fs::last_write_time(
      dir_ / "dated",
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(modified))));
  expect_uint(metric_vfs_file_time, {file}, modified);
  expect_uint(metric_vfs_file_time, {file, ""}, modified);
  expect_uint(metric_vfs_file_time, {file, "modify"}, modified);
  // Access and change times cannot be set through std::filesystem, so they are checked against
  // bounds: above zero and at most one second past the time taken here, after the file was made.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (const char* mode : {"access", "change"}) {
    SCOPED_TRACE(mode);
    Call c = call(metric_vfs_file_time, {file, mode});
    ASSERT_EQ(c.status, METRIC_OK);
    EXPECT_GT(c.result.uint_value, 0u);
    EXPECT_LE(c.result.uint_value, now + 1);
  }
  expect_fail(metric_vfs_file_time, {file, "bogus"});
  // Modes are compared with case, while an empty mode means the same as an absent one, the
  // modification time.
  expect_fail(metric_vfs_file_time, {file, "Modify"});
  expect_fail(metric_vfs_file_time, {missing(), "bogus"});
  expect_fail(metric_vfs_file_time, {"", "modify"});
  expect_fail(metric_vfs_file_time, {file, "modify", ""});
}

TEST_F(FileItems, Contents) {
  // A nullptr encoding leaves the parameter out and "" passes it empty; both keep the bytes as
  // they are. Line ends are trimmed from the end of the text alone: "a\r\nb\r\n\r\n" keeps its
  // inner \r\n and gives "a\r\nb". The UTF-16 row needs an explicit length because its zero bytes
  // would otherwise end the literal.
  const struct {
    std::string bytes;
    const char* encoding;
    std::string text;
  } cases[] = {
      {"a\r\nb\r\n\r\n", nullptr, "a\r\nb"},
      {"\r\n\n\r", nullptr, ""},
      {"", nullptr, ""},
      {"no line end", "", "no line end"},
      {"\xcf\xf0\xe8\xe2\xe5\xf2\r\n", "WINDOWS-1251",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"\xcf\xf0", "cp1251", "\xd0\x9f\xd1\x80"},
      // Names are compared with case: this one selects nothing and the bytes pass unchanged.
      {"\xcf\xf0", "windows-1251", "\xcf\xf0"},
      {std::string("A\0B\0\r\0\n\0C\0", 10), "UTF-16", "AB\r\nC"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The trace takes n before the next line increments it, so a failure shows the number in the
    // file's name.
    SCOPED_TRACE(n);
    std::string file = make_file("contents" + std::to_string(n++), c.bytes);
    std::vector<std::optional<std::string>> params = {file};
    if (c.encoding != nullptr) params.emplace_back(c.encoding);
    Call got = call(metric_vfs_file_contents, params);
    ASSERT_EQ(got.status, METRIC_OK);
    EXPECT_EQ(got.result.value_types, RESULT_TEXT);
    EXPECT_EQ(got.result.text_value, c.text);
  }

  // Cut to 31 characters, a long name is just an unknown encoding.
  std::string plain = make_file("plain", "plain");
  Call long_name = call(metric_vfs_file_contents, {plain, std::string(200, 'U')});
  ASSERT_EQ(long_name.status, METRIC_OK);
  EXPECT_EQ(long_name.result.text_value, "plain");

  expect_fail(metric_vfs_file_contents, {missing()});
  expect_fail(metric_vfs_file_contents, {directory()});
  expect_fail(metric_vfs_file_contents, {""});
  expect_fail(metric_vfs_file_contents, {plain, "", ""});
}

TEST_F(FileItems, ContentsUpTo64KB) {
  // Lines of 64 bytes, so the limit is met across many line reads.
  std::string line(63, 'x');
  line += '\n';
  std::string exact;
  while (exact.size() < 65536) exact += line;
  // 1024 lines of 64 bytes meet the limit exactly; the tests below depend on that.
  ASSERT_EQ(exact.size(), 65536u);

  Call fits = call(metric_vfs_file_contents, {make_file("exact", exact)});
  ASSERT_EQ(fits.status, METRIC_OK);
  // One less than was read, because the final \n is trimmed.
  EXPECT_EQ(fits.result.text_value.size(), 65535u);
  // Byte 65537 makes the item fail; the contents are not cut to the limit.
  expect_fail(metric_vfs_file_contents, {make_file("over", exact + "y")});
  // A single line longer than the limit, read in pieces.
  expect_fail(metric_vfs_file_contents, {make_file("long", std::string(1 << 20, 'z'))});
}

TEST_F(FileItems, RegexpAndRegmatch) {
  std::string lines;
  // Odd lines end in \r\n and even ones in \n, so the expected values show that both ends are
  // removed from a returned line.
  for (int i = 1; i <= 9; ++i) lines += "line" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  std::string file = make_file("lines", lines);
  using P = std::vector<std::optional<std::string>>;

  // Parameters are file, pattern, encoding, first line, last line. The range includes both ends: 5
  // to 5 finds line5. A first line of 0 is accepted, 4294967295 is the largest last line, and a
  // first line after the last one fails. A pattern that does not compile counts as no match, while
  // an empty pattern fails.
  const struct {
    P params;
    const char* value;  // nullptr: the item fails
    uint64_t matched;   // what vfs.file.regmatch gives for the first five parameters
  } cases[] = {
      {{file, "line[0-9]"}, "line1", 1},
      {{file, "^line4$"}, "line4", 1},
      {{file, "e(5|6)"}, "line5", 1},
      {{file, "e(5|6)", "", "6"}, "line6", 1},
      {{file, "line4", "", "5", "5"}, "", 0},
      {{file, "line5", "", "5", "5"}, "line5", 1},
      {{file, "line5", "", "", "4"}, "", 0},
      {{file, "line9", "", "0", "4294967295"}, "line9", 1},
      {{file, "nothing"}, "", 0},
      {{file, "(unbalanced"}, "", 0},
      {{file, "line", "", "7", "3"}, nullptr, 0},
      {{file, "line", "", "x"}, nullptr, 0},
      {{file, "line", "", "-1"}, nullptr, 0},
      {{file, "line", "", "", "4294967296"}, nullptr, 0},
      {{file, ""}, nullptr, 0},
      {{file}, nullptr, 0},
      {{"", "line"}, nullptr, 0},
      {{missing(), "line"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The two items run on the same rows, so they must agree on what fails and on what matches.
    SCOPED_TRACE(testing::PrintToString(c.params));
    if (c.value == nullptr) {
      expect_fail(metric_vfs_file_regexp, c.params);
      expect_fail(metric_vfs_file_regmatch, c.params);
    } else {
      expect_string(metric_vfs_file_regexp, c.params, c.value);
      expect_uint(metric_vfs_file_regmatch, c.params, c.matched);
    }
  }

  // Output templates.
  expect_string(metric_vfs_file_regexp, {file, "ne([0-9])", "", "3", "", "n=\\1 <\\0>"},
                "n=3 <ne3>");
  // \@ stands for the first group and replaces the whole output: "id=" is dropped and "1" remains.
  // Without a group in the pattern, as two lines below, the result is empty but the item still
  // succeeds.
  expect_string(metric_vfs_file_regexp, {file, "ne([0-9])", "", "", "", "id=\\@"}, "1");
  expect_string(metric_vfs_file_regexp, {file, "line2", "", "", "", ""}, "line2");
  expect_string(metric_vfs_file_regexp, {file, "line2", "", "", "", "\\@"}, "");
  expect_fail(metric_vfs_file_regexp, {file, "line", "", "", "", "", ""});
  // A template is a sixth parameter, which regmatch does not take.
  expect_fail(metric_vfs_file_regmatch, {file, "line", "", "", "", ""});

  std::string empty = make_file("empty", "");
  // An empty file has no line to match and is no error, unlike a missing one.
  expect_uint(metric_vfs_file_regmatch, {empty, "x"}, 0);
  expect_string(metric_vfs_file_regexp, {empty, "x"}, "");
}

TEST_F(FileItems, LinesInOtherEncodingsAndLongLines) {
  // UTF-16 little-endian "Пр\r\nok\n": lines end at the wide line ends and are converted.
  std::string wide("\x1f\x04\x40\x04\r\0\n\0o\0k\0\n\0", 14);
  std::string file = make_file("wide", wide);
  // The pattern is UTF-8 and is matched against the converted line, so ^ must meet the first
  // letter after conversion.
  expect_string(metric_vfs_file_regexp, {file, "^\xd0\x9f", "UTF-16"}, "\xd0\x9f\xd1\x80");
  expect_string(metric_vfs_file_regexp, {file, "ok$", "UTF-16", "2", "2"}, "ok");
  expect_string(metric_vfs_file_regexp, {make_file("1251", "a\n\xcf\xf0\n"), "\xd1\x80", "1251"},
                "\xd0\x9f\xd1\x80");

  // A line of 1 MB comes in 16 pieces of 64 KB, each a line of its own; its line end is line 17.
  std::string big = make_file("big", std::string(1 << 20, 'a') + "\nneedle\n");
  expect_string(metric_vfs_file_regexp, {big, "needle"}, "needle");
  expect_string(metric_vfs_file_regexp, {big, "needle", "", "18", "18"}, "needle");
  expect_string(metric_vfs_file_regexp, {big, "needle", "", "17", "17"}, "");
  expect_string(metric_vfs_file_regexp, {big, "^a+$", "", "16", "17"}, std::string(65536, 'a'));
  expect_uint(metric_vfs_file_regmatch, {big, "^$", "", "17", "17"}, 1);
}

TEST_F(FileItems, Md5sumAndCksum) {
  std::string ramp;
  // The pattern repeats every 251 bytes, which does not divide 16384, so blocks differ and one
  // that is skipped or read twice changes the digest. It also has zero bytes and bytes above 127,
  // which catches text handling and signed arithmetic.
  for (int i = 0; i < 100000; ++i) ramp += static_cast<char>(i % 251);
  const struct {
    std::string bytes;
    const char* md5;
    uint64_t cksum;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", 4294967295u},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", 1219131554u},
      // One block exactly, one byte more, and many blocks.
      {ramp.substr(0, 16384), "e7b11e9c017496ec667c7bf8909d0e2d", 2412763090u},
      {ramp.substr(0, 16385), "d94c23717801d8e74aa41e12176cc48f", 4163579300u},
      {ramp, "28cb595c158e9b74e34ae9e8da710fff", 4026004798u},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    std::string file = make_file("digest" + std::to_string(n++), c.bytes);
    expect_string(metric_vfs_file_md5sum, {file}, c.md5);
    expect_uint(metric_vfs_file_cksum, {file}, c.cksum);
  }
  for (METRIC_HANDLER handler : {metric_vfs_file_md5sum, metric_vfs_file_cksum}) {
    expect_fail(handler, {missing()});
    expect_fail(handler, {directory()});
    expect_fail(handler, {""});
    expect_fail(handler, {make_file("x", "x"), ""});
  }
}

TEST_F(FileItems, SpentTimeBudgetFailsTheReadingItems) {
  std::string file = make_file("budget", "line\n");
  // A budget that is over at the first checkpoint.
  item_settings.timeout = -1;
  expect_fail(metric_vfs_file_contents, {file});
  expect_fail(metric_vfs_file_regexp, {file, "line"});
  expect_fail(metric_vfs_file_regmatch, {file, "line"});
  expect_fail(metric_vfs_file_md5sum, {file});
  expect_fail(metric_vfs_file_cksum, {file});
  // The status items have no budget.
  expect_uint(metric_vfs_file_size, {file}, 5);
  expect_uint(metric_vfs_file_exists, {file}, 1);
}

TEST_F(FileItems, EvaluatedThroughTheRegistry) {
  // The tables must be loaded before a key can be evaluated; the list is freed at the end so that
  // later tests start without it.
  load_metric_tables();
  std::string file = make_file("registry", "abc");
  ITEM_RESULT result;
  // The registry reports SUCCEED, not the METRIC_OK of a handler called directly. The digest
  // matches the one for "abc" in the table above.
  ASSERT_EQ(evaluate_item("vfs.file.md5sum[\"" + file + "\"]", 0, &result), SUCCEED);
  EXPECT_EQ(result.string_value, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(evaluate_item("vfs.file.size[\"" + file + "\"]", 0, &result), SUCCEED);
  EXPECT_EQ(result.uint_value, 3u);
  free_item_result(&result);
  free_metric_list();
}

}  // namespace
