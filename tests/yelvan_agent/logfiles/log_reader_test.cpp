// Reading one log file: record ends by encoding width, incomplete and oversize records, the
// budgets, conversion and filtering, and a value buffer that refuses values.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "logfiles_test_util.h"
#include "yvnencoding/encoding.h"

using namespace std::string_literals;

namespace {

// Drives the log reader at two levels. The split tests call the line-end search straight on bytes
// in memory. The others write app.log, read it through an item or process_log, and compare the
// values that reach `handed`, the offset reached and the budgets left. An item keeps its progress
// between reads, so reading it again stands for the next check of the same log. `handed` and
// `accept_left`, which limits how many values are taken before one is refused, are shared by the
// readers of a test and must be reset between runs. The last tests read generated logs in two ways
// and require equal results.
struct SPLIT_CASE {
  const char* name;
  std::string encoding;
  std::string data;
  std::vector<std::string> records;  // record texts, without their ends
  size_t rest;                       // bytes after the last record end
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace. It prints
// the case by its name, not by its raw bytes, many of which are zero.
void PrintTo(const SPLIT_CASE& c, std::ostream* os) { *os << c.name; }

class SplitRecords : public testing::TestWithParam<SPLIT_CASE> {};

// Walks the data as a reader would: each hit gives the end of the record's text, and `next` the
// first byte after its line end, where the following search starts. A null result means that no
// further line end is found.
TEST_P(SplitRecords, EndsByWidth) {
  const SPLIT_CASE& c = GetParam();
  std::string_view cr, lf;
  size_t width = 1;
  // The ends are byte sequences one unit long, so in UTF-16 a line feed is two bytes and the
  // search has to go by whole units.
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
  // What is left after the last hit is the tail without an end: for "a\nbc" the search stops with
  // `start` at 2 of 4 bytes, so the rest is 2.
  EXPECT_EQ(c.rest, static_cast<size_t>(end - start));
}

// Data with zero bytes needs the s suffix, since a plain literal would be cut at the first one.
// Plain "UTF-16" and "UTF-32" are little-endian here. In utf16_lone_0a_byte the bytes 0A 01 form
// one character, so their 0A is no line feed. In utf16_cr_before_half_unit the CR ends its record
// although only half a unit follows, and that byte remains as the rest.
const SPLIT_CASE kSplitCases[] = {
    {"lf_crlf_cr", "", "a\r\nb\rc\n", {"a", "b", "c"}, 0},
    {"empty_records", "", "\n\n\r\n", {"", "", ""}, 0},
    {"partial_tail", "", "a\nbc", {"a"}, 2},
    // A CR as the last byte read ends its record; an LF read later completes that end.
    {"cr_last_byte", "", "a\nb\r", {"a", "b"}, 0},
    {"utf16le", "UTF-16", "a\0\r\0\n\0b\0\n\0"s, {"a\0"s, "b\0"s}, 0},
    {"utf16_lone_0a_byte", "UTF-16", "\n\x01\n\0"s, {"\n\x01"s}, 0},
    {"utf16be", "UTF-16BE", "\0a\0\r\0b\0\n"s, {"\0a"s, "\0b"s}, 0},
    {"utf16_cr_last_unit", "UTF-16", "a\0\r\0"s, {"a\0"s}, 0},
    {"utf16_cr_before_half_unit", "UTF-16", "a\0\r\0\n"s, {"a\0"s}, 1},
    {"utf16_odd_tail", "UTF-16", "a\0\n\0b"s, {"a\0"s}, 1},
    {"utf32le", "UTF-32", "a\0\0\0\n\0\0\0\r\0\0\0\n\0\0\0"s, {"a\0\0\0"s, ""}, 0},
    {"utf32be", "UTF-32BE", "\0\0\0a\0\0\0\r\0\0\0b"s, {"\0\0\0a"s}, 4},
};

// The name of each case becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, SplitRecords, testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadLog : public LogFilesTest {};

// A value carries the offset just past its own line end: "one\n" ends at 4, "two\r\n" adds 5 bytes
// to make 9, and "three\n" adds 6 to make 15.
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
  // Three records examined and sent take three from each budget, which start at 1000 for values
  // sent and 4000 for records examined.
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
  // The value is handed over with the same modification time that the item keeps.
  EXPECT_EQ(item.mtime, handed[0].mtime);
}

// An offset of 100 cannot lie in a file of 4 bytes, so the file is taken as begun anew. Keeping
// the old offset would lose "new".
TEST_F(ReadLog, SmallerFileIsReadFromItsStart) {
  write("app.log", "new\n");
  LOG_ITEM item;
  item.lastlogsize = 100;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"new"}), handed_texts());
  EXPECT_EQ(4u, item.lastlogsize);
}

// The first read only moves the offset to the size, 4 + 6 = 10 bytes, and clears skip_old. Were
// the flag left set, the next read would skip "fresh" as well.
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

// The end of an empty file is offset 0, the same as where the item began, so the offset cannot
// show that the skip was done. Only the cleared flag keeps "first" from being passed over as old.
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

// The offset stays at 5, after "done\n", and `incomplete` is set. Each later read starts again at
// "part", so the record comes out as one value, "partial", once its end is written.
TEST_F(ReadLog, LastLineWithoutEndWaitsForIt) {
  write("app.log", "done\npart");
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"done"}), handed_texts());
  EXPECT_EQ(1, item.incomplete);
  EXPECT_EQ(5u, item.lastlogsize);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  // The tail has not changed, so reading again neither sends it nor repeats "done".
  EXPECT_EQ(1u, handed.size());
  write("app.log", "ial\n", true);
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"done", "partial"}), handed_texts());
  EXPECT_EQ(0, item.incomplete);
}

// A CR ends its record also as the last byte read, of the file or of a full buffer; the LF read
// after it completes that end. Each case writes in steps, reading after each step, once record
// by record and once through the line search.
struct CR_CASE {
  const char* name;
  std::string encoding;
  uint64_t start;  // the item's lastlogsize before the first read
  std::vector<std::string> writes;
  std::vector<std::string> values;
  std::vector<uint64_t> offsets;  // the lastlogsize each value was sent with
  uint64_t lastlogsize;
};

// Prints the name alone, as one of the cases holds a record as long as the read buffer.
void PrintTo(const CR_CASE& c, std::ostream* os) { *os << c.name; }

class CrRecordEnds : public LogFilesTest, public testing::WithParamInterface<CR_CASE> {};

// Both patterns let through each value in the cases, so one set of expectations serves for both
// ways of reading. A lone LF that completes an earlier CR must yield no empty value and must still
// be counted in the offset.
TEST_P(CrRecordEnds, LastCrEndsItsRecordAndTheLfAfterItNoOther) {
  const CR_CASE& c = GetParam();
  for (const char* pattern : {"", "1|2|3|y"}) {
    SCOPED_TRACE(std::string("pattern \"") + pattern + "\"");
    handed.clear();
    // Empties the file left by the previous pattern, so that the appended steps begin at offset 0
    // again.
    write("app.log", "");
    LOG_ITEM item;
    item.encoding = c.encoding;
    item.pattern = pattern;
    item.lastlogsize = c.start;
    for (const std::string& bytes : c.writes) {
      write("app.log", bytes, true);
      ASSERT_EQ(SUCCEED, item.read(path("app.log")));
    }
    EXPECT_EQ(c.values, handed_texts());
    std::vector<uint64_t> offsets;
    for (const HANDED_VALUE& v : handed) offsets.push_back(v.lastlogsize);
    EXPECT_EQ(c.offsets, offsets);
    EXPECT_EQ(c.lastlogsize, item.lastlogsize);
    EXPECT_EQ(0, item.incomplete);
  }
  // A buffer filled up to and including its CR holds a whole record, so it must not be reported as
  // too long.
  EXPECT_EQ(0u, count_in(log_text(), "a record longer than"));
}

// In cr_ended_log the values end at 3 and 6; the LF then takes byte 6 and "d3\r" runs from 7 to
// 10. In the case at the buffer's end, the first value is sent at the buffer size, the LF adds 1
// and "M2\n" adds 3, which makes 4 more. In restart_between_cr_and_lf a fresh item starts on the
// LF at offset 3, and that LF must not become an empty record.
const CR_CASE kCrCases[] = {
    {"cr_ended_log", "", 0, {"d1\rd2\r", "\nd3\r"}, {"d1", "d2", "d3"}, {3, 6, 10}, 10},
    {"crlf_split_by_the_buffer_end",
     "",
     0,
     {std::string(LOG_READ_BUFFER_SIZE - 1, 'y') + "\r\nM2\n"},
     {std::string(LOG_READ_BUFFER_SIZE - 1, 'y'), "M2"},
     {LOG_READ_BUFFER_SIZE, LOG_READ_BUFFER_SIZE + 4},
     LOG_READ_BUFFER_SIZE + 4},
    {"crlf_split_between_checks", "", 0, {"a1\r", "\n", "b2\r\n"}, {"a1", "b2"}, {3, 8}, 8},
    {"restart_between_cr_and_lf", "", 3, {"a1\r\nb2\n"}, {"b2"}, {7}, 7},
    {"utf16_crlf_split_between_checks",
     "UTF-16",
     0,
     {"1\0\r\0"s, "\n\0"s, "2\0\n\0"s},
     {"1", "2"},
     {4, 10},
     10},
};

INSTANTIATE_TEST_SUITE_P(Reads, CrRecordEnds, testing::ValuesIn(kCrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The head of 262144 bytes is the value, sent with the offset where that head ends, 7 bytes
// further for "before\n". The other 37856 bytes are passed over up to their line end, which clears
// in_large_record before "after" is read.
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

// The 270000 bytes have no end yet, so in_large_record stays set after the head is sent. It makes
// the next read drop bytes up to the first line end; without it the rest of the record would come
// out as a second value.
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

// The flag belongs to the old content. If it outlived the truncation, "short" would be dropped as
// the tail of a record that is gone.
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

// The bytes after the zero are missing from the value but not from the offset: "ab\0cd\n" takes 6
// bytes and "ef\n" 3, which gives 9.
TEST_F(ReadLog, RecordIsTextUpToItsFirstZeroByte) {
  write("app.log", "ab\0cd\nef\n"s);
  LOG_ITEM item;
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"ab", "ef"}), handed_texts());
  EXPECT_EQ(9u, item.lastlogsize);
}

// The three names must all be read as little-endian units. E9 00 is one character that becomes the
// two UTF-8 bytes C3 A9, which shows that values are converted and not merely stripped of zero
// bytes.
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

// The template puts the second group before the first, so "error 12 disk" becomes "disk=12". The
// offset covers all three records: 14 + 10 + 12 = 36.
TEST_F(ReadLog, FilterAndTemplate) {
  write("app.log", "error 12 disk\ninfo 3 ok\nerror 7 net\n");
  LOG_ITEM item;
  item.pattern = "error ([0-9]+) (.*)";
  item.output_template = "\\2=\\1";
  ASSERT_EQ(SUCCEED, item.read(path("app.log")));
  EXPECT_EQ((std::vector<std::string>{"disk=12", "net=7"}), handed_texts());
  // The record filtered out counts as examined and is passed over.
  EXPECT_EQ(36u, item.lastlogsize);
  // All three records cost one each of p_count, but only the two that were sent cost one of
  // s_count.
  EXPECT_EQ(3997, item.p_count);
  EXPECT_EQ(998, item.s_count);
}

// Each line is 7 bytes long. Three values use up s_count at offset 21; with a pattern that nothing
// matches, p_count allows two more records, to offset 35. The read still succeeds, since a spent
// budget only puts the rest off to a later check.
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

// With accept_left at 1, "a" is taken and "b" refused. The offset must stay at 2, just before "b",
// or the value would be lost. The refused value costs nothing of s_count, hence 999. Setting
// accept_left to -1 lifts the limit.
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

// A filtered record normally moves the offset past itself. Here the "drop" after the refused "keep
// 1" must not do so, because that would carry the offset over a value nobody has taken.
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

// The refusal must leave in_large_record clear too. With the flag set and the offset at 0, the
// next read would skip the whole record instead of offering its head again.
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

// The failing filters are an unclosed group, a name that no expression was added under, and a
// named expression with a reversed range. A failed read must leave the offset alone, so that the
// records are still there once the filter is mended. The last item shows that a valid named filter
// reads the same file.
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

// The offset outlives the failure, so that reading can go on from it if the file comes back.
TEST_F(ReadLog, MissingFileFails) {
  LOG_ITEM item;
  item.lastlogsize = 7;
  EXPECT_EQ(FAIL, item.read(path("absent.log")));
  EXPECT_EQ(7u, item.lastlogsize);
  EXPECT_EQ(1u, count_in(log_text(), "cannot stat '" + path("absent.log") + "'"));
}

// A rotation walk reads each file as its list saw it. A file that is no longer that file (another
// one given its name) or that became smaller than listed (truncated after the list was taken) is
// not read: the next list tells where reading goes on in it.
TEST_F(ReadLog, FileNoLongerAsListedIsNotRead) {
  struct CASE {
    const char* name;
    std::function<void()> change;
    bool needs_identity;  // told apart only by a file index
    std::vector<std::string> read;
  };
  const CASE cases[] = {
      {"grown", [this] { write("app.log", "a 3\n", true); }, false, {"a 2", "a 3"}},
      {"truncated and written on", [this] { write("app.log", "b\n"); }, false, {}},
      {"another file under its name, longer",
       [this] {
         std::filesystem::rename(path("app.log"), path("app.log.1"));
         write("app.log", "c 1\nc 2\nc 3\n");
       },
       true,
       {}},
  };
  for (const CASE& c : cases) {
    // The list is taken while the file holds 8 bytes, and the change comes after it but before the
    // read. That order produces the mismatch each case is about.
    SCOPED_TRACE(c.name);
    handed.clear();
    std::filesystem::remove(path("app.log.1"));
    write("app.log", "a 1\na 2\n");
    std::vector<LOGFILE_INFO> list;
    int kind = 0;
    ASSERT_EQ(SUCCEED, build_logfile_list(0, path("app.log").c_str(), 0, &list, &kind));
    // The replacement has 12 bytes, more than the 8 listed, so its size gives nothing away. Where
    // the list has no file index to tell files apart, the case cannot be decided and is left out.
    if (c.needs_identity && 1 != kind && 2 != kind) continue;
    c.change();
    LOG_ITEM item;
    // Offset 4 is past "a 1\n", so a read that is allowed gives only what follows. It reaches 12
    // in the grown file, and a read that is held back leaves it at 4.
    item.lastlogsize = 4;
    LOG_READ_ARGS args{
        .progress = {.lastlogsize = &item.lastlogsize,
                     .skip_old = &item.skip_old,
                     .in_large_record = &item.in_large_record,
                     .incomplete = &item.incomplete,
                     .p_count = &item.p_count,
                     .s_count = &item.s_count},
        .filter = {.regexps = &item.regexps},
        .sink = {.process_value = recording_process_value},
        .listed = {.file = &list[0], .file_id_kind = kind},
    };
    ASSERT_EQ(SUCCEED, process_log(path("app.log").c_str(), &args));
    EXPECT_EQ(c.read, handed_texts());
    // A replaced file is no error: process_log still succeeds, and the caller learns of it only
    // from this result.
    EXPECT_EQ(c.read.empty(), args.results.replaced);
    EXPECT_EQ(c.read.empty() ? 4u : 12u, item.lastlogsize);
  }
}

// The line search passes over records without the filter's texts in bulk; what an item reads
// must not change for it. Each generated file is read check after check, once through the line
// search and once with every record through the filter, with the same budgets and refusals.
struct READ_STATE {
  // Holds what one read returns, leaves behind and hands over, so that two ways of reading can be
  // compared as a whole.
  int rc = 0;
  uint64_t lastlogsize = 0;
  int in_large_record = 0, incomplete = 0, p_count = 0, s_count = 0;
  bool refused = false;
  std::vector<std::string> values;
  std::vector<uint64_t> offsets;
  // Being defaulted, it takes in a field added later by itself; the printing below has to be
  // extended by hand.
  bool operator==(const READ_STATE&) const = default;
};

// Shows both states when the comparison fails. Values and offsets are filled in pairs, so one
// index fits both.
std::ostream& operator<<(std::ostream& os, const READ_STATE& s) {
  os << "rc " << s.rc << " lastlogsize " << s.lastlogsize << " large " << s.in_large_record
     << " incomplete " << s.incomplete << " p " << s.p_count << " s " << s.s_count << " refused "
     << s.refused << " values " << s.values.size() << ":";
  for (size_t i = 0; i < s.values.size(); i++) os << " [" << s.values[i] << "]@" << s.offsets[i];
  return os;
}

// Keeps the progress that an item would keep between checks. Two of these can follow the same file
// side by side without touching each other's offset.
struct SEARCH_READER {
  uint64_t lastlogsize = 0;
  unsigned char skip_old = 0;
  int in_large_record = 0, incomplete = 0;

  // Runs one check and returns a copy of its outcome. The budgets belong to this one call, while
  // offset and flags carry over to the next.
  READ_STATE read(const std::string& file, const LOG_ITEM& item, bool line_search, int p_count,
                  int s_count, int accept) {
    READ_STATE state;
    state.p_count = p_count;
    state.s_count = s_count;
    // The budgets point into `state`, so what the read leaves of them lands in the result
    // directly.
    LOG_READ_ARGS read_args{
        .progress = {.lastlogsize = &lastlogsize,
                     .skip_old = &skip_old,
                     .in_large_record = &in_large_record,
                     .incomplete = &incomplete,
                     .p_count = &state.p_count,
                     .s_count = &state.s_count},
        .filter = {.encoding = item.encoding.c_str(),
                   .regexps = &item.regexps,
                   .pattern = item.pattern.c_str(),
                   .output_template = item.output_template.c_str(),
                   .line_search = line_search},
        .sink = {.process_value = recording_process_value,
                 .server = "127.0.0.1",
                 .port = 10051,
                 .hostname = "host",
                 .key = "key"},
    };
    // Both variables are shared with the other reader, so they are set afresh before each read,
    // and the values are copied out before that reader runs.
    handed.clear();
    accept_left = accept;
    state.rc = process_log(file.c_str(), &read_args);
    state.lastlogsize = lastlogsize;
    state.in_large_record = in_large_record;
    state.incomplete = incomplete;
    state.refused = read_args.results.refused;
    for (const HANDED_VALUE& v : handed) {
      state.values.push_back(v.value);
      state.offsets.push_back(v.lastlogsize);
    }
    return state;
  }
};

struct FILTER_CASE {
  const char* pattern;
  const char* output_template;
};

// Mixes patterns that contain a fixed text with some that have none, such as "[0-9]{2}", and with
// anchors and alternatives. Each name after "@" must be added by the test below: an unknown one
// makes both readers fail alike, and the comparison would then prove nothing.
const FILTER_CASE kFilterCases[] = {
    {"", ""},
    {"ERROR", ""},
    {"ERROR [a-z]+ request [0-9]*7", "\\0"},
    {"(PANIC|FATAL) disk", "<\\1>"},
    {"disk$", ""},
    {"^x", ""},
    {"[0-9]{2}", ""},
    {"a|b|c|d|e|f|g|h", ""},
    {"Ä+(ERROR|x)", "\\1"},
    {"@words", ""},
    {"@any", ""},
    {"@folded", ""},
    {"@mixed", ""},
};

// Joins up to seven words, so a record may be empty. The list includes a byte that is not valid
// UTF-8.
std::string random_record(std::mt19937* random) {
  static const char* const kWords[] = {"ERROR",   "error", "PANIC", "FATAL", "disk",
                                       "request", "x",     "abc",   "17",    "7",
                                       " ",       "\t",    "Ä",     "\xff",  "\0"};
  std::string record;
  const size_t words = (*random)() % 8;
  for (size_t i = 0; i < words; i++) {
    const char* word = kWords[(*random)() % std::size(kWords)];
    // The entry "\0" looks like an empty string to the code, and appending it as text would add
    // nothing. It therefore stands for one zero byte.
    if (*word == '\0') {
      record += '\0';
    } else {
      record += word;
    }
  }
  return record;
}

// A log of a few records, or with `big` of more records than a read buffer holds.
std::string random_log(std::mt19937* random, bool big) {
  static const char* const kEnds[] = {"\n", "\r\n", "\r"};
  std::string text;
  const size_t records = big ? 20000 + (*random)() % 5000 : (*random)() % 60;
  for (size_t i = 0; i < records; i++) {
    // About one record in 500 has a length from 500 bytes below the buffer size to 499 above it,
    // so both sides of the limit are met. The random part is added before 500 is taken off, so the
    // unsigned sum cannot wrap.
    if ((*random)() % 500 == 0) {
      text += std::string(LOG_READ_BUFFER_SIZE + (*random)() % 1000 - 500, 'x');
    } else {
      text += random_record(random);
    }
    text += kEnds[(*random)() % 3];
  }
  // Half of the logs get a last record without a line end, and a quarter a final CR, which ends
  // whatever stands before it.
  if ((*random)() % 2 == 0) text += random_record(random);
  if ((*random)() % 4 == 0) text += "\r";
  return text;
}

// The rounds are cut into shards that each draw their files from a seed of their own, so that no
// one test takes long enough under a sanitizer or an emulator on a busy machine to meet its
// time-out: each is a few seconds at most wherever it runs.
constexpr int LINE_SEARCH_SHARDS = 12;
// Twelve shards of 10 make 120 rounds, so each of the 13 filters is used at least nine times.
constexpr int LINE_SEARCH_ROUNDS_PER_SHARD = 10;

class LineSearchShard : public LogFilesTest, public testing::WithParamInterface<int> {};

// Lets two readers follow the same file, one for each way of reading, and compares them after each
// check, so a difference is caught at the check where it first appears.
TEST_P(LineSearchShard, ReadsWhatTheFilterReads) {
  LOG_ITEM item;
  // Defines the names used by the "@" patterns. The item supplies only the filter and the encoding
  // here; the progress is kept in the two readers.
  global_regexp_add(&item.regexps, "words", "disk", EXPRESSION_SUBSTRING, ',', 1);
  global_regexp_add(&item.regexps, "words", "ERROR", EXPRESSION_MATCH, ',', 1);
  global_regexp_add(&item.regexps, "any", "PANIC,abc,", EXPRESSION_ANY_SUBSTRING, ',', 1);
  global_regexp_add(&item.regexps, "any", "request", EXPRESSION_NO_SUBSTRING, ',', 1);
  global_regexp_add(&item.regexps, "folded", "error", EXPRESSION_SUBSTRING, ',', 0);
  global_regexp_add(&item.regexps, "mixed", "fatal [a-z]+", EXPRESSION_MATCH, ',', 0);
  global_regexp_add(&item.regexps, "mixed", "x$", EXPRESSION_NO_MATCH, ',', 1);
  // The empty encoding is listed twice and so comes up twice as often as any other. The unknown
  // name checks that both ways treat an encoding they cannot use alike.
  const char* const encodings[] = {"", "", "UTF-8", "CP1252", "UTF-16", "NO-SUCH-ENCODING"};
  int values = 0;
  // Shard 3, for example, runs rounds 30 to 39, and round 30 takes the filter at index 30 % 13 =
  // 4, "disk$".
  const int first_round = GetParam() * LINE_SEARCH_ROUNDS_PER_SHARD;
  for (int round = first_round; round < first_round + LINE_SEARCH_ROUNDS_PER_SHARD; round++) {
    // The seed depends on the round alone, so the round named in a failure message is enough to
    // draw the same file and budgets again.
    std::mt19937 random(20261224 + round);
    const FILTER_CASE& filter = kFilterCases[round % std::size(kFilterCases)];
    item.pattern = filter.pattern;
    item.output_template = filter.output_template;
    item.encoding = encodings[random() % std::size(encodings)];
    // One round in ten reads a file larger than the read buffer.
    const std::string text = random_log(&random, round % LINE_SEARCH_ROUNDS_PER_SHARD == 0);
    // Written in two steps, so that a record left incomplete by the first is completed later.
    const size_t first = text.empty() ? 0 : random() % text.size();
    write("app.log", text.substr(0, first));
    SEARCH_READER searched, filtered;
    for (int check = 0; check < 40; check++) {
      // Checks 0 to 2 see only the first part. The full text begins with the same bytes, so the
      // offsets reached so far remain valid.
      if (check == 3) write("app.log", text);
      // The limits are drawn once per check and given to both readers. In about one check in four
      // the sink takes at most 49 values and then refuses; otherwise it takes all.
      const int p_count = 1 + static_cast<int>(random() % 5000);
      const int s_count = 1 + static_cast<int>(random() % 2000);
      const int accept = random() % 4 == 0 ? static_cast<int>(random() % 50) : -1;
      const READ_STATE expected =
          filtered.read(path("app.log"), item, false, p_count, s_count, accept);
      const READ_STATE got = searched.read(path("app.log"), item, true, p_count, s_count, accept);
      ASSERT_EQ(expected, got) << "round " << round << " check " << check << " pattern \""
                               << item.pattern << "\" encoding \"" << item.encoding << "\"";
      // Two readers that both hand over nothing would also agree, so the values are counted over
      // the shard and checked at the end.
      values += static_cast<int>(got.values.size());
      // Stops once the whole text has been read. A log with an unfinished last record does not get
      // that far and goes through all 40 checks, which also covers reading the same tail
      // repeatedly.
      if (check > 3 && got.lastlogsize == text.size()) break;
    }
  }
  // The generated files are no trivial cases: records pass.
  EXPECT_GT(values, 20);
}

// The upper bound of Range is not included, so the shards are numbered 0 to 11.
INSTANTIATE_TEST_SUITE_P(ReadLog, LineSearchShard, testing::Range(0, LINE_SEARCH_SHARDS));

}  // namespace
