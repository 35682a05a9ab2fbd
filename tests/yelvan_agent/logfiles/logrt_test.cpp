// Rotation tracking: the old-to-new matrix, recognising files between checks, and reading every
// record once through renames, copies, truncation, replacement and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_times.h"
#include "logfiles_test_util.h"
#include "unopenable.h"
#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yelvan_agent/logfiles/logrt.h"

namespace {

struct RESOLVE_CASE {
  const char* name;
  int rows, cols;
  std::string before, after;
};

void PrintTo(const RESOLVE_CASE& c, std::ostream* os) { *os << c.name; }

class Resolve : public testing::TestWithParam<RESOLVE_CASE> {};

TEST_P(Resolve, OneToOne) {
  const RESOLVE_CASE& c = GetParam();
  OLD2NEW m = old2new_from_text(c.rows, c.cols, c.before);
  resolve_old2new(&m);
  EXPECT_EQ(c.after, old2new_text(m));
}

const RESOLVE_CASE kResolveCases[] = {
    {"unique_untouched", 2, 2, "1001", "1001"},
    {"all_same_top_down", 2, 2, "1111", "1001"},
    {"rows_le_cols_first_free_column", 2, 3, "111111", "100010"},
    {"rows_gt_cols_from_the_bottom_right", 3, 2, "111111", "001001"},
    {"unique_pair_protected", 3, 3, "110110001", "100010001"},
    {"first_row_takes_the_shared_column", 2, 2, "1110", "1000"},
    {"one_row_many_columns", 1, 3, "011", "010"},
};

INSTANTIATE_TEST_SUITE_P(Matrix, Resolve, testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

LOGFILE_INFO file(int mtime, uint64_t size, int md5size, unsigned char digest_byte,
                  uint64_t ino = 0) {
  LOGFILE_INFO f;
  f.filename = "f";
  f.mtime = mtime;
  f.size = size;
  f.md5size = md5size;
  f.md5buf.fill(digest_byte);
  f.ino_lo = ino;
  return f;
}

TEST(IsSameFile, RulesInOrder) {
  EXPECT_EQ(0, is_same_file(file(10, 5, 5, 1, 1), file(10, 5, 5, 1, 2), 1));  // file index
  EXPECT_EQ(1, is_same_file(file(10, 5, 5, 1, 1), file(10, 5, 5, 1, 2), 0));  // not compared
  EXPECT_EQ(0, is_same_file(file(11, 5, 5, 1), file(10, 5, 5, 1), 0));        // newer before
  EXPECT_EQ(0, is_same_file(file(10, 6, 6, 1), file(10, 5, 5, 1), 0));        // shrank
  EXPECT_EQ(0, is_same_file(file(10, 5, 5, 1), file(11, 5, 5, 1), 0));        // rewritten
  EXPECT_EQ(0, is_same_file(file(10, 5, -1, 1), file(10, 5, 5, 1), 0));
  EXPECT_EQ(0, is_same_file(file(10, 5, 5, 1), file(10, 5, 5, 2), 0));  // other head
  EXPECT_EQ(1, is_same_file(file(10, 0, 0, 1), file(11, 9, 9, 2), 0));  // was empty
  LOGFILE_INFO ino_hi = file(10, 5, 5, 1, 1);
  ino_hi.ino_hi = 7;
  EXPECT_EQ(1, is_same_file(file(10, 5, 5, 1, 1), ino_hi, 1));
  EXPECT_EQ(0, is_same_file(file(10, 5, 5, 1, 1), ino_hi, 2));
}

class Rotation : public LogFilesTest {
 protected:
  // Appends lines "<name> <n>" numbered from `first`.
  void lines(const std::string& file, const std::string& tag, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; i++) text += tag + " " + std::to_string(i) + "\n";
    write(file, text, true);
  }
  std::vector<std::string> expected(const std::string& tag, int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; i++) out.push_back(tag + " " + std::to_string(i));
    return out;
  }
  void check(LOG_ITEM& item, int is_logrt, const std::string& param) {
    item.reset_budgets();
    ASSERT_EQ(SUCCEED, item.rotate_read(is_logrt, param));
  }
  std::string rt() { return dir() + "app\\.log.*"; }
  std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A logrt[] check during which the writer goes on right after the file list was taken.
  void check_changed_after_listing(LOG_ITEM& item, const std::function<void()>& change) {
    bool taken = false;
    const LOGFILE_LIST_TAKE take = [&change, &taken](const LOGFILE_LIST_BUILDER& build,
                                                     std::vector<LOGFILE_INFO>* list) {
      const int rc = build(list);
      if (!taken) change();
      taken = true;
      return rc;
    };
    const LOGFILE_LIST_TAKE* const before = set_logfile_list_take_for_tests(&take);
    check(item, 1, rt());
    set_logfile_list_take_for_tests(before);
  }
  // The copy keeps the time of its original, as copying tools that preserve times do.
  void copy_keeping_time(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(path(from), path(to));
    std::filesystem::last_write_time(path(to), std::filesystem::last_write_time(path(from)));
  }
};

TEST_F(Rotation, FirstCheckReadsOlderFileFromServerOffsetNewerFromZero) {
  lines("app.log.1", "old", 0, 3);  // "old 0\n" is 6 bytes
  set_age("app.log.1", 100);
  lines("app.log", "new", 0, 2);
  LOG_ITEM item;
  item.lastlogsize = 6;
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"old 1", "old 2", "new 0", "new 1"}), handed_texts());
  EXPECT_EQ(0, item.error_count);
  ASSERT_EQ(2u, item.logfiles.size());
  EXPECT_EQ(12u, item.lastlogsize);
}

TEST_F(Rotation, RenameRotationReadsEveryLineOnce) {
  LOG_ITEM item;
  int n = 0;
  for (int round = 0; round < 4; round++) {
    lines("app.log", "l", n, 5);
    n += 5;
    check(item, 1, rt());
    lines("app.log", "l", n, 3);  // written before the rename, read after it
    n += 3;
    for (int k = 3; k >= 1; k--) {
      const std::string from = "app.log" + (k == 1 ? std::string() : "." + std::to_string(k - 1));
      if (std::filesystem::exists(path(from))) {
        std::filesystem::rename(path(from), path("app.log." + std::to_string(k)));
      }
    }
    lines("app.log", "l", n, 2);
    n += 2;
    check(item, 1, rt());
  }
  EXPECT_EQ(expected("l", 0, n), handed_texts());
  EXPECT_EQ(0, item.error_count);
}

TEST_F(Rotation, CopyThenTruncateContinuesInTheCopy) {
  LOG_ITEM item;
  lines("app.log", "c", 0, 4);
  check(item, 1, rt());
  lines("app.log", "c", 4, 2);
  copy_keeping_time("app.log", "app.log.1");
  std::filesystem::resize_file(path("app.log"), 0);
  lines("app.log", "c", 6, 3);
  check(item, 1, rt());
  check(item, 1, rt());
  EXPECT_EQ(expected("c", 0, 9), handed_texts());
}

TEST_F(Rotation, LogFileReplacedByShorterFileIsReadFromZero) {
  LOG_ITEM item;
  lines("app.log", "first", 0, 10);
  check(item, 0, path("app.log"));
  std::filesystem::remove(path("app.log"));
  lines("app.log", "second", 0, 2);
  check(item, 0, path("app.log"));
  std::vector<std::string> want = expected("first", 0, 10);
  for (const std::string& s : expected("second", 0, 2)) want.push_back(s);
  EXPECT_EQ(want, handed_texts());
}

TEST_F(Rotation, DeletedNewestFileRestartsAtTheFirst) {
  LOG_ITEM item;
  lines("app.log.1", "a", 0, 2);
  set_age("app.log.1", 100);
  lines("app.log", "b", 0, 2);
  check(item, 1, rt());
  std::filesystem::remove(path("app.log"));
  lines("app.log.1", "a", 2, 1);
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"a 0", "a 1", "b 0", "b 1", "a 2"}), handed_texts());
}

TEST_F(Rotation, SkipModeMarksOlderFilesAndStartsAtTheEndOfTheNewest) {
  for (const char* name : {"app.log.2", "app.log.1", "app.log"}) lines(name, name, 0, 2);
  set_age("app.log.2", 300);
  set_age("app.log.1", 200);
  LOG_ITEM item;
  item.skip_old = 1;
  check(item, 1, rt());
  EXPECT_TRUE(handed.empty());
  ASSERT_EQ(3u, item.logfiles.size());
  for (const LOGFILE_INFO& f : item.logfiles) EXPECT_EQ(f.size, f.processed_size);
  lines("app.log", "fresh", 0, 1);
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"fresh 0"}), handed_texts());
}

TEST_F(Rotation, SkipModeOnAnEmptyDirectoryKeepsLaterFiles) {
  LOG_ITEM item;
  item.skip_old = 1;
  check(item, 1, rt());
  EXPECT_EQ(0, item.skip_old);
  lines("app.log", "n", 0, 2);
  check(item, 1, rt());
  EXPECT_EQ(expected("n", 0, 2), handed_texts());
}

TEST_F(Rotation, OlderFileWithUnreadTailIsNotForgotten) {
  lines("app.log.1", "o", 0, 6);
  set_age("app.log.1", 100);
  lines("app.log", "n", 0, 6);
  LOG_ITEM item;
  item.reset_budgets(4);
  ASSERT_EQ(SUCCEED, item.rotate_read(1, rt()));
  ASSERT_EQ(4u, handed.size());
  // The item's mtime moves past the older file while its tail is unread (a newer file read, the
  // clock moved): the saved file keeps it in the list.
  item.mtime = static_cast<int>(time(nullptr));
  for (int i = 0; i < 4; i++) {
    item.reset_budgets(4);
    ASSERT_EQ(SUCCEED, item.rotate_read(1, rt()));
  }
  std::vector<std::string> want = expected("o", 0, 6);
  for (const std::string& s : expected("n", 0, 6)) want.push_back(s);
  EXPECT_EQ(want, handed_texts());
}

TEST_F(Rotation, RefusedValueStopsTheWalkInItsFile) {
  lines("app.log.1", "o", 0, 3);
  set_age("app.log.1", 100);
  lines("app.log", "n", 0, 3);
  LOG_ITEM item;
  accept_left = 2;
  check(item, 1, rt());
  EXPECT_EQ(1, refused_count);
  EXPECT_EQ(expected("o", 0, 2), handed_texts());
  accept_left = -1;
  check(item, 1, rt());
  std::vector<std::string> want = expected("o", 0, 3);
  for (const std::string& s : expected("n", 0, 3)) want.push_back(s);
  EXPECT_EQ(want, handed_texts());
}

TEST_F(Rotation, LargeRecordDoesNotSpillIntoTheNextFile) {
  LOG_ITEM item;
  write("app.log", std::string(LOG_READ_BUFFER_SIZE + 100, 'x'));
  check(item, 1, rt());
  EXPECT_EQ(1, item.in_large_record);
  // The writer gave up on the line and rotated; the new file's first line is whole.
  std::filesystem::rename(path("app.log"), path("app.log.1"));
  set_age("app.log.1", 100);
  lines("app.log", "n", 0, 2);
  check(item, 1, rt());
  EXPECT_EQ(3u, handed.size());
  EXPECT_EQ("n 0", handed[1].value);
}

TEST_F(Rotation, NamesThatAreNotUtf8AndBinaryGarbage) {
  if (log_path_separator() != '/') GTEST_SKIP() << "file names are UTF-16 here";
  write("app\xff\xfe.log", std::string("bin\0\xff\x01garbage\n", 14) + "ok 1\n");
  LOG_ITEM item;
  check(item, 1, dir() + "app.*\\.log");
  EXPECT_EQ((std::vector<std::string>{"bin", "ok 1"}), handed_texts());
  EXPECT_EQ(0, item.error_count);
}

TEST_F(Rotation, FileVanishingBetweenListAndReadCountsOneError) {
  lines("app.log", "v", 0, 1);
  LOG_ITEM item;
  check(item, 1, rt());
  lines("app.log", "v", 1, 1);
  // The saved list still names it; the file is gone when the list is built again.
  std::filesystem::remove(path("app.log"));
  check(item, 1, rt());
  EXPECT_EQ(0, item.error_count);
  check(item, 0, path("app.log"));
  EXPECT_EQ(1, item.error_count);
  EXPECT_EQ(expected("v", 0, 1), handed_texts());
}

// A list is not taken at one instant: a file renamed or copied while the directory is read can
// be missing from one list and be back in the next. "moving" stands for the file in flight.
TEST_F(Rotation, RenamedFileMissingFromOneListKeepsItsProgress) {
  LOG_ITEM item;
  lines("app.log", "m", 0, 4);
  check(item, 1, rt());
  lines("app.log", "m", 4, 2);
  std::filesystem::rename(path("app.log"), path("moving"));
  lines("app.log", "m", 6, 2);
  check(item, 1, rt());
  std::filesystem::rename(path("moving"), path("app.log.1"));
  check(item, 1, rt());
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"m 0", "m 1", "m 2", "m 3", "m 6", "m 7", "m 4", "m 5"}),
            handed_texts());
}

TEST_F(Rotation, CopyMissingFromOneListContinuesWhereItsOriginalStopped) {
  LOG_ITEM item;
  lines("app.log", "r", 0, 2);
  check(item, 1, rt());
  lines("app.log", "r", 2, 3);
  // Copied, then replaced by a new file.
  copy_keeping_time("app.log", "moving");
  std::filesystem::remove(path("app.log"));
  lines("app.log", "r", 5, 2);
  check(item, 1, rt());
  std::filesystem::rename(path("moving"), path("app.log.1"));
  check(item, 1, rt());
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"r 0", "r 1", "r 5", "r 6", "r 2", "r 3", "r 4"}),
            handed_texts());
}

// The three rotations as a writer does them, step by step, with a check between any two steps
// (a copy is made in two writes and then given its original's time).
class EveryStep : public Rotation {
 protected:
  void numbered_lines(const std::string& file, int first, int count) {
    lines(file, "r", first, count);
  }
  std::vector<std::function<void()>> rotation(const std::string& scheme, int n) {
    std::vector<std::function<void()>> steps;
    steps.push_back([=, this] { numbered_lines("app.log", n, 3); });
    for (int k = 7; k >= 1; k--) {
      steps.push_back([=, this] {
        const std::string from = path("app.log." + std::to_string(k));
        if (std::filesystem::exists(from)) {
          std::filesystem::rename(from, path("app.log." + std::to_string(k + 1)));
        }
      });
    }
    if (scheme == "rename") {
      steps.push_back([=, this] { std::filesystem::rename(path("app.log"), path("app.log.1")); });
      steps.push_back([=, this] { write("app.log", ""); });
    } else {
      steps.push_back([=, this] { write("app.log.1", read("app.log").substr(0, 9)); });
      steps.push_back([=, this] { write("app.log.1", read("app.log").substr(9), true); });
      steps.push_back([=, this] {
        std::filesystem::last_write_time(path("app.log.1"),
                                         std::filesystem::last_write_time(path("app.log")));
      });
      if (scheme == "copytruncate") {
        steps.push_back([=, this] { std::filesystem::resize_file(path("app.log"), 0); });
      } else {
        steps.push_back([=, this] { write("app.tmp", ""); });
        steps.push_back([=, this] { std::filesystem::rename(path("app.tmp"), path("app.log")); });
      }
    }
    steps.push_back([=, this] { numbered_lines("app.log", n + 3, 2); });
    return steps;
  }
};

TEST_F(EveryStep, ACheckAnywhereInARotationReadsEveryLineOnceInOrder) {
  const std::vector<std::string> schemes = {"rename", "copytruncate", "replace"};
  for (size_t rotated = 0; rotated < schemes.size(); rotated++) {
    const size_t steps = rotation(schemes[rotated], 0).size();
    for (size_t at = 0; at <= steps; at++) {
      SCOPED_TRACE(schemes[rotated] + " checked before step " + std::to_string(at));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      handed.clear();
      LOG_ITEM item;
      numbered_lines("app.log", 0, 10);
      check(item, 1, rt());
      int n = 10;
      for (size_t scheme = 0; scheme < schemes.size(); scheme++, n += 5) {
        const std::vector<std::function<void()>> writer = rotation(schemes[scheme], n);
        for (size_t i = 0; i <= writer.size(); i++) {
          if (scheme == rotated && i == at) check(item, 1, rt());
          if (i < writer.size()) writer[i]();
        }
        check(item, 1, rt());
      }
      // Lines "r 0" to "r 9" are 4 bytes, the later ones 5: the partial copy is cut mid-line.
      EXPECT_EQ(expected("r", 0, n), handed_texts());
    }
  }
}

// The copy is of the log being written even when the file read last is another one (an older
// file whose tail came later); short copies are compared by their heads, long ones by digest.
TEST_F(Rotation, CopyOfTheLogBeingWrittenWaitsWhateverWasReadLast) {
  for (const int lines_written : {3, 80}) {
    SCOPED_TRACE(std::to_string(lines_written) + " lines");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    handed.clear();
    LOG_ITEM item;
    lines("app.log.1", "o", 0, 1);
    lines("app.log", "n", 0, lines_written);
    check(item, 1, rt());
    lines("app.log.1", "o", 1, 1);
    check(item, 1, rt());
    lines("app.log", "n", lines_written, 2);
    copy_keeping_time("app.log", "app.log.copy");
    check(item, 1, rt());
    std::filesystem::resize_file(path("app.log"), 0);
    lines("app.log", "t", 0, 1);
    check(item, 1, rt());
    check(item, 1, rt());
    std::vector<std::string> want = {"o 0"};
    for (const std::string& text : expected("n", 0, lines_written)) want.push_back(text);
    want.push_back("o 1");
    for (const std::string& text : expected("n", lines_written, 2)) want.push_back(text);
    want.push_back("t 0");
    EXPECT_EQ(want, handed_texts());
  }
}

// The walk opens the files by name after the list was taken: a file renamed meanwhile must not be
// read at its own offset under its successor's name.
TEST_F(Rotation, FileRenamedBetweenListAndReadIsReadUnderItsNewName) {
  LOG_ITEM item;
  lines("app.log.1", "a", 0, 2);
  set_age("app.log.1", 100);
  check(item, 1, rt());
  lines("app.log", "b", 0, 2);
  lines("app.log.1", "a", 2, 1);
  // Reading "a 2" from the file read last, the writer rotates the newer file.
  on_value = [this] {
    on_value = nullptr;
    std::filesystem::rename(path("app.log"), path("app.log.0"));
    lines("app.log", "c", 0, 1);
  };
  check(item, 1, rt());
  EXPECT_EQ(expected("a", 0, 3), handed_texts());
  EXPECT_EQ(0, item.error_count);
  check(item, 1, rt());
  std::vector<std::string> want = expected("a", 0, 3);
  for (const char* text : {"b 0", "b 1", "c 0"}) want.push_back(text);
  EXPECT_EQ(want, handed_texts());
}

// A new file that only starts as the file being read does (a header every log of the application
// begins with) is not taken for a copy for ever.
TEST_F(Rotation, FileStartingAsTheFileBeingReadIsReadAfterAll) {
  LOG_ITEM item;
  write("app.log", "header\nline 1\n");
  check(item, 1, rt());
  write("app.log.other", "header\n");
  int checks = 0;
  while (handed.size() < 3 && checks < 20) {
    check(item, 1, rt());
    checks++;
  }
  EXPECT_EQ((std::vector<std::string>{"header", "line 1", "header"}), handed_texts());
  EXPECT_GT(checks, 1);
  // Once it no longer looks like a copy it is read at once.
  write("app.log.new", "header\n");
  check(item, 1, rt());
  write("app.log.new", "other 1\n", true);
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{"header", "line 1", "header", "header", "other 1"}),
            handed_texts());
}

// Taking the list: scripted takes of a directory in which the saved file "a" is missing.
struct SCRIPTED_TAKES {
  std::vector<std::vector<LOGFILE_INFO>> takes;
  size_t taken = 0;
  LOGFILE_LIST_BUILDER builder() {
    return [this](std::vector<LOGFILE_INFO>* list) {
      *list = takes[std::min(taken, takes.size() - 1)];
      taken++;
      return SUCCEED;
    };
  }
};

LOGFILE_INFO named(const char* name, uint64_t size, uint64_t ino) {
  LOGFILE_INFO f = file(10, size, static_cast<int>(std::min<uint64_t>(size, 512)), 1, ino);
  f.filename = name;
  return f;
}

// The saved files "a" and "b" (both with progress); "a" is missing from the first take.
TEST(TakeLogfileList, MissingFileIsLookedForUntilTwoTakesAgree) {
  struct CASE {
    const char* name;
    std::vector<std::vector<LOGFILE_INFO>> takes;
    size_t taken;
    const char* matrix;
  };
  const CASE cases[] = {
      {"gone: the second take is the same", {{named("b", 10, 2)}}, 2, "01"},
      {"back under a new name in the second take",
       {{named("b", 10, 2)}, {named("a.1", 10, 1), named("b", 10, 2)}},
       2,
       "1001"},
      {"the first two takes differ (a new file grows), the next two agree",
       {{named("b", 10, 2), named("c", 1, 3)},
        {named("b", 10, 2), named("c", 2, 3)},
        {named("b", 10, 2), named("c", 2, 3)}},
       3,
       "0010"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LOGFILE_INFO> saved = {named("a", 10, 1), named("b", 10, 2)};
    saved[0].processed_size = saved[1].processed_size = 10;
    SCRIPTED_TAKES script{c.takes};
    std::vector<LOGFILE_INFO> files;
    OLD2NEW m;
    const int kind = 1;
    EXPECT_EQ(LIST_TAKE_READ, take_logfile_list(script.builder(), 1, &kind, &saved, &files, &m));
    EXPECT_EQ(c.taken, script.taken);
    EXPECT_EQ(c.matrix, old2new_text(m));
  }
}

TEST(TakeLogfileList, ReadingWaitsWhileTheDirectoryChangesAtMostEveryOtherCheck) {
  std::vector<LOGFILE_INFO> saved = {named("a", 10, 1), named("b", 10, 2)};
  saved[0].processed_size = saved[1].processed_size = 10;
  // A new file "c" grows at every take.
  SCRIPTED_TAKES script;
  for (uint64_t size = 1; size < 20; size++) {
    script.takes.push_back({named("b", 10, 2), named("c", size, 3)});
  }
  std::vector<LOGFILE_INFO> files;
  OLD2NEW m;
  const int kind = 1;
  EXPECT_EQ(LIST_TAKE_WAIT, take_logfile_list(script.builder(), 1, &kind, &saved, &files, &m));
  EXPECT_EQ(4u, script.taken);
  EXPECT_TRUE(files.empty());
  ASSERT_EQ(2u, saved.size());
  EXPECT_EQ(LOGFILE_WAITED_FOR, saved[0].missed);
  EXPECT_EQ(0, saved[1].missed);
  // The next check reads whatever the directory holds.
  EXPECT_EQ(LIST_TAKE_READ, take_logfile_list(script.builder(), 1, &kind, &saved, &files, &m));
  EXPECT_EQ(5u, script.taken);
  // log[] has one file and nothing to wait for.
  std::vector<LOGFILE_INFO> single = {named("a", 10, 1)};
  single[0].processed_size = 10;
  EXPECT_EQ(LIST_TAKE_READ, take_logfile_list(script.builder(), 0, &kind, &single, &files, &m));
}

LOGFILE_INFO saved(const char* name, uint64_t size, uint64_t ino, unsigned char digest, int seq) {
  LOGFILE_INFO f = file(10, size, static_cast<int>(size), digest, ino);
  f.filename = name;
  f.processed_size = size;
  f.seq = seq;
  return f;
}

// A saved file with progress that has no counterpart after resolving continues in a new file that
// holds its content (its copy). Each case: the lists, the matrix before and after the copy rule,
// where reading starts and the progress each new file gets.
TEST(CarryOverProgress, CopyOfASavedFileContinuesAtItsProgress) {
  struct CASE {
    const char* name;
    std::vector<LOGFILE_INFO> old_files, new_files;
    uint64_t lastlogsize;
    const char *resolved, *carried;
    int start_idx;
    std::vector<uint64_t> processed;
  };
  const CASE cases[] = {
      {"the file read last found again, another saved file in its copy",
       {saved("app.log.1", 117, 1, 7, 2), saved("app.log", 18, 2, 5, 1)},
       {file(10, 117, 117, 7, 1), file(11, 45, 18, 5, 3), file(11, 9, 9, 6, 4)},
       117,
       "100000",
       "100010",
       0,
       {117, 18, 0}},
      // The original truncated (no match by its rules), the copy with a new index and a newer
      // time: reading goes on after what was sent, nothing is read again.
      {"a plain copy (newer than its original) of a file read to its end",
       {saved("app.log", 18, 2, 5, 1)},
       {file(20, 18, 18, 5, 3), file(20, 0, 0, 0, 2)},
       18,
       "00",
       "10",
       0,
       {18, 0}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LOGFILE_INFO> new_files = c.new_files;
    OLD2NEW m;
    ASSERT_EQ(SUCCEED, setup_old2new(&m, c.old_files, new_files, 1));
    resolve_old2new(&m);
    EXPECT_EQ(c.resolved, old2new_text(m));
    int seq = 1;
    uint64_t lastlogsize = c.lastlogsize;
    bool moved = false;
    EXPECT_EQ(c.start_idx,
              carry_over_progress(&m, c.old_files, &new_files, 0, &seq, &lastlogsize, &moved));
    EXPECT_EQ(c.carried, old2new_text(m));
    std::vector<uint64_t> processed;
    for (const LOGFILE_INFO& f : new_files) processed.push_back(f.processed_size);
    EXPECT_EQ(c.processed, processed);
    EXPECT_EQ(c.lastlogsize, lastlogsize);
    EXPECT_FALSE(moved);
  }
}

TEST_F(Rotation, FailuresCountAndClockSetBack) {
  LOG_ITEM item;
  check(item, 0, path("absent.log"));
  check(item, 0, path("absent.log"));
  EXPECT_EQ(2, item.error_count);
  lines("app.log", "x", 0, 1);
  item.error_count = 0;
  item.mtime = static_cast<int>(time(nullptr)) + 3600;
  check(item, 1, rt());
  EXPECT_EQ(0, item.error_count);
  EXPECT_EQ(1u,
            count_in(log_text(), "System clock has been set back in time. Setting agent mtime"));
  EXPECT_EQ(expected("x", 0, 1), handed_texts());
}

// A rotated file the agent may not read does not keep it from the log being written.
TEST_F(Rotation, UnopenableRotatedFileDoesNotStopTheItem) {
  lines("app.log.1", "o", 0, 2);
  set_age("app.log.1", 100);
  lines("app.log", "n", 0, 2);
  // Written to while the test may act as another user.
  std::filesystem::permissions(path("app.log"), std::filesystem::perms::all);
  LOG_ITEM item;
  {
    UNOPENABLE_FILE held(path("app.log.1"), log_file_);
    if (!held.held()) GTEST_SKIP() << "no way to make a file unopenable here";
    for (int round = 0; round < 4; round++) {
      check(item, 1, rt());
      EXPECT_EQ(0, item.error_count);
      lines("app.log", "n", 2 + round, 1);
    }
  }
  EXPECT_EQ(expected("n", 0, 5), handed_texts());
  EXPECT_EQ(1u, count_in(log_text(), "cannot open \"" + path("app.log.1") + "\"'"));
}

// A copy of the log taken before the log grew further and was truncated holds less than was read
// of the log: reading goes on after it, nothing of it is read again.
TEST_F(Rotation, CopyOfALogThatGrewBeforeItsTruncationIsNotReadAgain) {
  LOG_ITEM item;
  lines("app.log", "c", 0, 400);
  check(item, 1, rt());
  std::filesystem::copy_file(path("app.log"), path("app.log.1"));
  check(item, 1, rt());
  lines("app.log", "c", 400, 20);
  check(item, 1, rt());
  std::filesystem::resize_file(path("app.log"), 0);
  lines("app.log", "c", 420, 5);
  check(item, 1, rt());
  check(item, 1, rt());
  EXPECT_EQ(expected("c", 0, 425), handed_texts());
}

// Copy-then-truncate of a log that grows between the copy and the truncation, step by step as a
// writer does it: the copy created, written in two parts (the first longer than a head digest,
// cut mid-line), the log grown, truncated and written on. Before each step there is no check, a
// check, or (before one step at most) a check during which the writer takes the step right after
// the file list was taken, alone or after a check.
class GrowingLogCopied : public Rotation {
 protected:
  enum BEFORE_STEP { NO_CHECK, CHECK, STEP_DURING_CHECK, CHECK_THEN_STEP_DURING_CHECK };
  static constexpr int STEPS = 6;
  static constexpr int TRUNCATION = 4;
  static constexpr int LOGGED = 200, GROWN = 20, WRITTEN_ON = 5;  // the log is 1090 bytes

  void step(int k) {
    switch (k) {
      case 0:
        write("app.log.1", "");
        break;
      case 1:
        write("app.log.1", read("app.log").substr(0, 703), true);
        break;
      case 2:
        write("app.log.1", read("app.log").substr(703), true);
        break;
      case 3:
        lines("app.log", "c", LOGGED, GROWN);
        break;
      case TRUNCATION:
        std::filesystem::resize_file(path("app.log"), 0);
        break;
      default:
        lines("app.log", "c", LOGGED + GROWN, WRITTEN_ON);
    }
  }
  // Runs the writer with the checks of `plan` before its steps, then two checks.
  void run(const std::vector<BEFORE_STEP>& plan) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    handed.clear();
    LOG_ITEM item;
    lines("app.log", "c", 0, LOGGED);
    check(item, 1, rt());
    for (int k = 0; k < STEPS; k++) {
      if (CHECK == plan[k] || CHECK_THEN_STEP_DURING_CHECK == plan[k]) check(item, 1, rt());
      if (STEP_DURING_CHECK <= plan[k]) {
        check_changed_after_listing(item, [this, k] { step(k); });
      } else {
        step(k);
      }
    }
    for (int i = 0; i < 2; i++) check(item, 1, rt());
    EXPECT_EQ(0, item.error_count);
    // Nothing is left to read later: no copy waits to be read from its start.
    for (const LOGFILE_INFO& f : item.logfiles) EXPECT_EQ(f.size, f.processed_size) << f.filename;
  }
};

TEST_F(GrowingLogCopied, EveryLineOnceInOrderWhateverTheChecksBetweenTheSteps) {
  // The debug records of thousands of checks would take most of the time under an emulator.
  close_log();
  open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log_file_.c_str(), 0);
  const char* const marks[] = {"-", "c", "s", "cs"};
  std::vector<BEFORE_STEP> plan(STEPS, NO_CHECK);
  for (;;) {
    if (std::count_if(plan.begin(), plan.end(),
                      [](BEFORE_STEP b) { return b >= STEP_DURING_CHECK; }) <= 1) {
      std::string name;
      for (BEFORE_STEP b : plan) name += std::string(marks[b]) + " ";
      SCOPED_TRACE("before the steps: " + name);
      // The lines the log grew by are read only by a check between the growth and the truncation.
      std::vector<std::string> want = expected("c", 0, LOGGED);
      if (CHECK == plan[TRUNCATION] || CHECK_THEN_STEP_DURING_CHECK == plan[TRUNCATION]) {
        for (const std::string& text : expected("c", LOGGED, GROWN)) want.push_back(text);
      }
      for (const std::string& text : expected("c", LOGGED + GROWN, WRITTEN_ON)) {
        want.push_back(text);
      }
      run(plan);
      EXPECT_EQ(want, handed_texts());
    }
    int k = 0;
    while (k < STEPS && CHECK_THEN_STEP_DURING_CHECK == plan[k]) plan[k++] = NO_CHECK;
    if (k == STEPS) break;
    plan[k] = static_cast<BEFORE_STEP>(plan[k] + 1);
  }
}

// A new log that begins with the long header of the rotated one, then goes its own way, is no
// copy of it: it is read at once.
TEST_F(Rotation, NewLogWithTheHeaderOfTheRotatedOneIsReadAtOnce) {
  const std::string header(600, 'h');
  LOG_ITEM item;
  write("app.log", header + "\nold 1\n");
  check(item, 1, rt());
  std::filesystem::rename(path("app.log"), path("app.log.1"));
  write("app.log", header + "\nnew 1\n");
  check(item, 1, rt());
  EXPECT_EQ((std::vector<std::string>{header, "old 1", header, "new 1"}), handed_texts());
}

// Nor is it when the list misses the rotated log (renamed while the directory was read), whether
// the new log holds its header alone then or has grown to the rotated log's size (its last bytes
// are its own): it is read once, and the rotated log, listed again, is not read again.
TEST_F(Rotation, NewLogWithTheHeaderOfARotatedLogMissingFromTheListIsReadOnce) {
  const std::string header(600, 'h');
  const std::string new_log = header + "\nnew 1\n";
  for (const size_t written_while_missing : {new_log.size(), header.size() + 1}) {
    SCOPED_TRACE(written_while_missing);
    handed.clear();
    std::filesystem::remove(path("app.log.1"));
    LOG_ITEM item;
    write("app.log", header + "\nold 1\n");
    check(item, 1, rt());
    std::filesystem::rename(path("app.log"), path("moving"));
    write("app.log", new_log.substr(0, written_while_missing));
    check(item, 1, rt());
    std::filesystem::rename(path("moving"), path("app.log.1"));
    write("app.log", new_log.substr(written_while_missing), true);
    check(item, 1, rt());
    check(item, 1, rt());
    EXPECT_EQ((std::vector<std::string>{header, "old 1", header, "new 1"}), handed_texts());
  }
}

// A log truncated and written again with the same long banner, grown past the old offset before
// the next check, is read again from its start.
TEST_F(Rotation, RewrittenWithTheSameBannerAndGrownIsReadFromItsStart) {
  const std::string banner(700, 'b');
  LOG_ITEM item;
  write("app.log", banner + "\n");
  lines("app.log", "first", 0, 50);
  check(item, 0, path("app.log"));
  write("app.log", banner + "\n");
  lines("app.log", "second", 0, 100);
  check(item, 0, path("app.log"));
  std::vector<std::string> want = {banner};
  for (const std::string& s : expected("first", 0, 50)) want.push_back(s);
  want.push_back(banner);
  for (const std::string& s : expected("second", 0, 100)) want.push_back(s);
  EXPECT_EQ(want, handed_texts());
}

// After a rename rotation in the same second as the last write the agent restarts: the rotated
// file goes on from the server's offset, its successor is read from its start.
TEST_F(Rotation, RestartAfterARotationInTheSameSecondReadsEachLineOnce) {
  LOG_ITEM before;
  lines("app.log", "x", 10, 10);
  check(before, 1, rt());
  lines("app.log", "x", 20, 10);
  std::filesystem::rename(path("app.log"), path("app.1.log"));
  lines("app.log", "y", 10, 10);
  const int64_t second = (static_cast<int64_t>(time(nullptr)) - 5) * 1000000000;
  ASSERT_TRUE(set_file_mtime_ns(path("app.1.log"), second + 100000000));
  ASSERT_TRUE(set_file_mtime_ns(path("app.log"), second + 600000000));
  LOG_ITEM after;
  after.lastlogsize = before.lastlogsize;
  after.mtime = before.mtime - 60;
  check(after, 1, dir() + "app.*log");
  std::vector<std::string> want = expected("x", 10, 20);
  for (const std::string& s : expected("y", 10, 10)) want.push_back(s);
  EXPECT_EQ(want, handed_texts());
}

}  // namespace
