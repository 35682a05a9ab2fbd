// Reading one log file: record ends by encoding width, incomplete and oversize records, the
// budgets, conversion and filtering, and a value buffer that refuses values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logfiles_test_util.h"
#include "yvnencoding/encoding.h"

using namespace std::string_literals;

namespace {

struct SPLIT_CASE {
  const char* name;
  std::string encoding;
  std::string data;
  std::vector<std::string> records;  // record texts, without their ends
  size_t rest;                       // bytes after the last record end
};

void PrintTo(const SPLIT_CASE& c, std::ostream* os) { *os << c.name; }

class SplitRecords : public testing::TestWithParam<SPLIT_CASE> {};

TEST_P(SplitRecords, EndsByWidth) {
  const SPLIT_CASE& c = GetParam();
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(c.encoding, &cr, &lf, &width);
  const char* start = c.data.data();
  const char* end = start + c.data.size();
  std::vector<std::string> records;
  const char* next = nullptr;
  for (const char* e = find_line_end(start, width, end, cr, lf, &next); e != nullptr;
       e = find_line_end(start, width, end, cr, lf, &next)) {
    records.emplace_back(start, e);
    start = next;
  }
  EXPECT_EQ(c.records, records);
  EXPECT_EQ(c.rest, static_cast<size_t>(end - start));
}

const SPLIT_CASE kSplitCases[] = {
    {"lf_crlf_cr", "", "a\r\nb\rc\n", {"a", "b", "c"}, 0},
    {"empty_records", "", "\n\n\r\n", {"", "", ""}, 0},
    {"partial_tail", "", "a\nbc", {"a"}, 2},
    // Its LF may still come: a CR as the last byte read does not end a record yet.
    {"cr_last_byte", "", "a\nb\r", {"a"}, 2},
    {"utf16le", "UTF-16", "a\0\r\0\n\0b\0\n\0"s, {"a\0"s, "b\0"s}, 0},
    {"utf16_lone_0a_byte", "UTF-16", "\n\x01\n\0"s, {"\n\x01"s}, 0},
    {"utf16be", "UTF-16BE", "\0a\0\r\0b\0\n"s, {"\0a"s, "\0b"s}, 0},
    {"utf16_cr_last_unit", "UTF-16", "a\0\r\0"s, {}, 4},
    {"utf16_odd_tail", "UTF-16", "a\0\n\0b"s, {"a\0"s}, 1},
    {"utf32le", "UTF-32", "a\0\0\0\n\0\0\0\r\0\0\0\n\0\0\0"s, {"a\0\0\0"s, ""}, 0},
    {"utf32be", "UTF-32BE", "\0\0\0a\0\0\0\r\0\0\0b"s, {"\0\0\0a"s}, 4},
};

INSTANTIATE_TEST_SUITE_P(Records, SplitRecords, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadLog : public LogFilesTest {};

TEST_F(ReadLog, ReadsNewRecordsWithTheirOffsets) {
  write("app.log", "one\ntwo\r\nthree\n");
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), handed_texts());
  ASSERT_EQ(3u, handed.size());
  EXPECT_EQ(4u, handed[0].lastlogsize);
  EXPECT_EQ(9u, handed[1].lastlogsize);
  EXPECT_EQ(15u, handed[2].lastlogsize);
  EXPECT_EQ(15u, item.lastlogsize);
  EXPECT_EQ(997, item.s_count);
  EXPECT_EQ(3997, item.p_count);

  // Nothing new: the file is not read again.
  handed.clear();
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_TRUE(handed.empty());

  write("app.log", "four\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log"), true));
  EXPECT_EQ((std::vector<std::string>{"four"}), handed_texts());
  EXPECT_NE(0, item.mtime);
  EXPECT_EQ(item.mtime, handed[0].mtime);
}

TEST_F(ReadLog, SmallerFileIsReadFromItsStart) {
  write("app.log", "new\n");
  LOG_ITEM item;
  item.lastlogsize = 100;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"new"}), handed_texts());
  EXPECT_EQ(4u, item.lastlogsize);
}

TEST_F(ReadLog, SkipModeStartsAtTheEnd) {
  write("app.log", "old\nolder\n");
  LOG_ITEM item;
  item.skip_old = 1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(10u, item.lastlogsize);
  EXPECT_EQ(0, item.skip_old);
  write("app.log", "fresh\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"fresh"}), handed_texts());
}

TEST_F(ReadLog, SkipModeOnAnEmptyFileKeepsWhatIsWrittenLater) {
  write("app.log", "");
  LOG_ITEM item;
  item.skip_old = 1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(0, item.skip_old);
  write("app.log", "first\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"first"}), handed_texts());
}

TEST_F(ReadLog, LastLineWithoutEndWaitsForIt) {
  write("app.log", "done\npart");
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"done"}), handed_texts());
  EXPECT_EQ(1, item.incomplete);
  EXPECT_EQ(5u, item.lastlogsize);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(1u, handed.size());
  write("app.log", "ial\r", true);
  // The CR may still be followed by its LF: not sent yet.
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(1u, handed.size());
  write("app.log", "\nnext\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"done", "partial", "next"}), handed_texts());
  EXPECT_EQ(0, item.incomplete);
}

TEST_F(ReadLog, RecordLongerThanTheBufferIsSentOnceByItsHead) {
  const std::string big(300000, 'x');
  write("app.log", "before\n" + big + "\nafter\n");
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  ASSERT_EQ(3u, handed.size());
  EXPECT_EQ("before", handed[0].value);
  EXPECT_EQ(std::string(LOG_READ_BUFFER_SIZE, 'x'), handed[1].value);
  EXPECT_EQ(7u + LOG_READ_BUFFER_SIZE, handed[1].lastlogsize);
  EXPECT_EQ("after", handed[2].value);
  EXPECT_EQ(0, item.in_large_record);
  EXPECT_EQ(1u, count_in(log_text(), "only its first 262144 bytes are examined"));
}

TEST_F(ReadLog, OversizeRecordStillGrowingIsSkippedAcrossChecks) {
  const std::string big(270000, 'y');
  write("app.log", big);
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  ASSERT_EQ(1u, handed.size());
  EXPECT_EQ(1, item.in_large_record);
  write("app.log", std::string(1000, 'y') + "\nnext\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{std::string(LOG_READ_BUFFER_SIZE, 'y'), "next"}),
            handed_texts());
  EXPECT_EQ(0, item.in_large_record);
}

TEST_F(ReadLog, TruncatedFileEndsTheSkippedOversizeRecord) {
  write("app.log", std::string(LOG_READ_BUFFER_SIZE + 500, 'y'));
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(1, item.in_large_record);
  write("app.log", "short\n");
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{std::string(LOG_READ_BUFFER_SIZE, 'y'), "short"}),
            handed_texts());
}

TEST_F(ReadLog, RecordIsTextUpToItsFirstZeroByte) {
  write("app.log", "ab\0cd\nef\n"s);
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"ab", "ef"}), handed_texts());
  EXPECT_EQ(9u, item.lastlogsize);
}

TEST_F(ReadLog, WideEncodingsAreConverted) {
  for (const char* encoding : {"UTF-16", "UTF-16LE", "UNICODE"}) {
    handed.clear();
    write("app.log", "a\0b\0\r\0\n\0\xE9\0\n\0"s);
    LOG_ITEM item;
    item.encoding = encoding;
    ASSERT_EQ(SUCCEED, item.read(path("app.log")));
    EXPECT_EQ((std::vector<std::string>{"ab", "\xC3\xA9"}), handed_texts()) << encoding;
  }
  handed.clear();
  write("app.log", "\0\0\0a\0\0\0\n\0\0\0b\0\0\0\n"s);
  LOG_ITEM item;
  item.encoding = "UTF-32BE";
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), handed_texts());
}

TEST_F(ReadLog, FilterAndTemplate) {
  write("app.log", "error 12 disk\ninfo 3 ok\nerror 7 net\n");
  LOG_ITEM item;
  item.pattern = "error ([0-9]+) (.*)";
  item.output_template = "\\2=\\1";
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"disk=12", "net=7"}), handed_texts());
  // The record filtered out counts as examined and is passed over.
  EXPECT_EQ(36u, item.lastlogsize);
  EXPECT_EQ(3997, item.p_count);
  EXPECT_EQ(998, item.s_count);
}

TEST_F(ReadLog, BudgetsStopTheRead) {
  std::string text;
  for (int i = 0; i < 10; i++) text += "line " + std::to_string(i) + "\n";
  write("app.log", text);
  LOG_ITEM item;
  item.s_count = 3;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(3u, handed.size());
  EXPECT_EQ(21u, item.lastlogsize);
  // Records examined without passing use the other budget.
  item.pattern = "none";
  item.s_count = 3;
  item.p_count = 2;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(35u, item.lastlogsize);
  EXPECT_EQ(3u, handed.size());
}

TEST_F(ReadLog, RefusedValueStopsTheReadBeforeIt) {
  write("app.log", "a\nb\nc\nd\n");
  LOG_ITEM item;
  accept_left = 1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"a"}), handed_texts());
  // One refusal only: the later records are not offered, nor may they move past "b".
  EXPECT_EQ(1, refused_count);
  EXPECT_EQ(2u, item.lastlogsize);
  EXPECT_EQ(999, item.s_count);
  accept_left = -1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), handed_texts());
}

TEST_F(ReadLog, RefusedFilteredRecordsAfterItDoNotMoveOn) {
  write("app.log", "keep 1\ndrop\nkeep 2\ndrop\n");
  LOG_ITEM item;
  item.pattern = "keep";
  accept_left = 0;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(0u, item.lastlogsize);
  accept_left = -1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"keep 1", "keep 2"}), handed_texts());
}

TEST_F(ReadLog, RefusedHeadOfOversizeRecordIsOfferedAgain) {
  write("app.log", std::string(LOG_READ_BUFFER_SIZE + 10, 'z') + "\nnext\n");
  LOG_ITEM item;
  accept_left = 0;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ(0u, item.lastlogsize);
  EXPECT_EQ(0, item.in_large_record);
  accept_left = -1;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{std::string(LOG_READ_BUFFER_SIZE, 'z'), "next"}),
            handed_texts());
}

TEST_F(ReadLog, FilterThatCannotWorkFailsWithoutMovingOn) {
  write("app.log", "a\nb\n");
  struct {
    const char* pattern;
    bool with_regexps;
  } cases[] = {{"(unclosed", false}, {"@missing", false}, {"@bad", true}};
  for (const auto& c : cases) {
    LOG_ITEM item;
    item.pattern = c.pattern;
    if (c.with_regexps) global_regexp_add(&item.regexps, "bad", "[z-a]", EXPRESSION_MATCH, ',', 1);
    EXPECT_EQ(FAIL, item.read(path("app.log"))) << c.pattern;
    EXPECT_EQ(0u, item.lastlogsize) << c.pattern;
  }
  EXPECT_TRUE(handed.empty());
  LOG_ITEM good;
  good.pattern = "@words";
  global_regexp_add(&good.regexps, "words", "b", EXPRESSION_SUBSTRING, ',', 1);
  ASSERT_EQ(SUCCEED, good.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"b"}), handed_texts());
}

TEST_F(ReadLog, MissingFileFails) {
  LOG_ITEM item;
  item.lastlogsize = 7;
  EXPECT_EQ(FAIL, item.read(path("absent.log")));
  EXPECT_EQ(7u, item.lastlogsize);
  EXPECT_EQ(1u, count_in(log_text(), "cannot stat '" + path("absent.log") + "'"));
}

}  // namespace
