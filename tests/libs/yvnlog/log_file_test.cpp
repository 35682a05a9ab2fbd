// Logger tests of the file target: record lines, rotation, a failed rotation, concurrent writers
// and the failures that end the process at open_log.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "yvnlog/log.h"

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMegabyte = 1048576;

using LogFile = LOG_TEST;

// A record line: the prefix, checked by pattern, and the message after it. (Long lines stay out
// of the pattern, which would recurse once per character.)
struct RECORD {
  long thread_id = 0;
  std::string message;
};

bool parse_record(const std::string& line, RECORD* record) {
  // The prefix is the thread id padded with blanks, an eight-digit date, a six-digit time and
  // three digits of milliseconds. Being static, the pattern is compiled once and not for each
  // line.
  static const std::regex prefix(R"(( *\d+):\d{8}:\d{6}\.\d{3} )");
  // With a six-character id the prefix is 6 + 1 + 8 + 1 + 6 + 1 + 3 + 1 = 27 characters, so 40
  // leave room for longer ids.
  std::string head = line.substr(0, 40);
  std::smatch m;
  // The flag ties the match to the first character, so a prefix in the middle of a line, left by
  // mixed writes, is refused.
  if (!std::regex_search(head, m, prefix, std::regex_constants::match_continuous)) return false;
  // Ids are padded to at least six characters, blanks included. Longer ones are allowed.
  if (m[1].length() < 6) return false;
  record->thread_id = std::stol(m[1].str());
  // The match was made on head, but head is the start of line, so the same length gives the start
  // of the message.
  record->message = line.substr(m[0].length());
  return true;
}

TEST_F(LogFile, RecordLineHasPrefixAndWholeMessage) {
  // The accented letter checks that a UTF-8 name reaches the file system intact.
  fs::path log = dir() / u8"agent-\u00e9.log";
  open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, utf8_path(log).c_str());
  EXPECT_EQ(log_type(), LOG_TYPE_FILE);
  ASSERT_TRUE(fs::exists(log));  // created at open
  EXPECT_EQ(fs::file_size(log), 0u);

  std::string long_message(100000, 'z');
  // Logging has to leave errno alone, so that callers can still use it after writing a record.
  errno = EINVAL;
  yvn_log(LOG_LEVEL_WARNING, "cannot add item key: %s", "agent.ping");
  EXPECT_EQ(errno, EINVAL);
  yvn_log(LOG_LEVEL_DEBUG, "dropped at level 3");
  yvn_log(LOG_LEVEL_ALWAYS, "%s", long_message.c_str());

  std::vector<std::string> lines = split_lines(read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  RECORD record;
  ASSERT_TRUE(parse_record(lines[0], &record)) << lines[0];
  EXPECT_EQ(record.thread_id, yvn_thread_id());
  EXPECT_EQ(record.message, "cannot add item key: agent.ping");
  ASSERT_TRUE(parse_record(lines[1], &record));
  // Comparing inside EXPECT_TRUE keeps a failure from printing 100000 characters twice.
  EXPECT_TRUE(record.message == long_message) << "file records are not cut";
}

TEST_F(LogFile, RotatesAboveTheLimitOnly) {
  // The size is checked before a record is written and has to be above the limit. A file of
  // exactly 1048576 bytes therefore stays and grows past it with this record, while one byte more
  // causes rotation.
  const struct {
    const char* what;
    int size_mb;
    uintmax_t initial;
    bool stale_old;
    bool rotated;
  } cases[] = {
      {"exactly the limit", 1, kMegabyte, false, false},
      {"one byte more", 1, kMegabyte + 1, false, true},
      {"an old generation is replaced", 1, kMegabyte + 1, true, true},
      {"LogFileSize 0 never rotates", 0, 3 * kMegabyte, false, false},
      {"a larger limit", 2, kMegabyte + 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path log = dir() / "agent.log";
    fs::path old = dir() / "agent.log.old";
    // The cases share the same two names, so an old generation left by the previous case has to go
    // first. Removing a file that does not exist is no error.
    fs::remove(old);
    write_file(log, std::string(c.initial, 'a'));
    if (c.stale_old) write_file(old, "stale\n");

    open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, utf8_path(log).c_str(), c.size_mb);
    yvn_log(LOG_LEVEL_WARNING, "after the check");
    // The next case opens the log with another size limit, so this one is closed first.
    close_log();

    std::string content = read_file(log);
    std::vector<std::string> lines = split_lines(content);
    ASSERT_FALSE(lines.empty());
    // The initial content has no line end, so without rotation the record follows the run of 'a'
    // on the same line. That is why only the end of the line is compared.
    EXPECT_TRUE(lines.back().ends_with(" after the check"));
    if (c.rotated) {
      ASSERT_TRUE(fs::exists(old));
      // The old file keeps exactly its initial size: the record that caused the rotation goes to
      // the new file and is its only line.
      EXPECT_EQ(fs::file_size(old), c.initial);
      EXPECT_EQ(lines.size(), 1u);
    } else {
      // In the cases without rotation stale_old is false, so this checks that no old generation
      // appears.
      EXPECT_EQ(fs::exists(old), c.stale_old);
      EXPECT_GT(content.size(), c.initial);
      EXPECT_EQ(content.compare(0, c.initial, std::string(c.initial, 'a')), 0);
    }
  }
}

TEST_F(LogFile, FailedRenameTruncatesAndSaysSo) {
  fs::path log = dir() / "agent.log";
  fs::path old = dir() / "agent.log.old";
  // A folder that is not empty can be neither deleted nor replaced by the log file.
  fs::create_directories(old / "keep");
  write_file(log, std::string(kMegabyte + 1, 'a'));

  open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, utf8_path(log).c_str(), 1);
  yvn_log(LOG_LEVEL_ERROR, "goes on in the truncated file");
  yvn_log(LOG_LEVEL_ERROR, "and stays there");

  std::vector<std::string> lines = split_lines(read_file(log));
  // The two lines about the failed rotation come first, then the record that set it off. The
  // second record adds only itself, because the truncated file is far below the limit again.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    RECORD record;
    // The logger's own messages about the failure are ordinary records with the full prefix.
    ASSERT_TRUE(parse_record(line, &record)) << line;
    messages.push_back(record.message);
  }
  std::string name = utf8_path(log);
  std::string old_name = name + ".old";
  std::string rename_prefix = "cannot rename log file \"" + name + "\" to \"" + old_name + "\": [";
  EXPECT_TRUE(messages[0].starts_with(rename_prefix)) << messages[0];
  // The number and text of the error depend on the platform, so only their form is checked.
  EXPECT_TRUE(std::regex_search(messages[0], std::regex(R"(: \[\d+\] .+$)"))) << messages[0];
  EXPECT_EQ(messages[1], "Logfile \"" + name +
                             "\" size reached configured limit LogFileSize. Renaming the logfile "
                             "to \"" +
                             old_name +
                             "\" and starting a new logfile failed. The logfile was truncated and "
                             "started from beginning.");
  EXPECT_EQ(messages[2], "goes on in the truncated file");
  EXPECT_EQ(messages[3], "and stays there");
  EXPECT_TRUE(fs::is_directory(old));
}

TEST_F(LogFile, UnwritableFileLosesRecordsQuietly) {
  fs::path log = dir() / "agent.log";
  open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, utf8_path(log).c_str());
  // A folder under the log's name makes it impossible to open the file for writing. Once it is
  // gone, the next record arrives without another open_log, which works only if the logger opens
  // the path again.
  fs::remove(log);
  fs::create_directories(log / "in-the-way");
  testing::internal::CaptureStderr();
  yvn_log(LOG_LEVEL_ERROR, "lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fs::remove_all(log);
  yvn_log(LOG_LEVEL_ERROR, "written again");
  std::vector<std::string> lines = split_lines(read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" written again"));
}

// Whole lines only, each record once, and one rotation by one thread while all of them write.
TEST_F(LogFile, ConcurrentWritersNeverInterleave) {
  // The numbers are chosen for exactly one rotation: 8 * 250 = 2000 records with 600 bytes of
  // padding give over 1.2 million bytes, more than one limit of 1048576 but well below two.
  constexpr int kThreads = 8;
  constexpr int kRecords = 250;
  const std::string padding(600, 'p');
  fs::path log = dir() / "agent.log";
  open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, utf8_path(log).c_str(), 1);

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The writer number is captured by value because the loop changes it. The padding can be
    // shared by reference, as the threads are joined before it goes out of scope.
    writers.emplace_back([t, &padding] {
      for (int i = 0; i < kRecords; ++i)
        yvn_log(LOG_LEVEL_WARNING, "writer %d record %d %s", t, i, padding.c_str());
    });
  }
  for (std::thread& w : writers) w.join();
  close_log();

  fs::path old = dir() / "agent.log.old";
  ASSERT_TRUE(fs::exists(old));
  uintmax_t longest_line = 0;
  std::set<std::pair<int, int>> seen;
  const std::regex numbers(R"(writer (\d+) record (\d+) )");
  // Records are collected over both files, so one that was written twice, or once on each side of
  // the rotation, is found as a duplicate by the failed insert.
  for (const fs::path& file : {old, log}) {
    std::string content = read_file(file);
    EXPECT_TRUE(content.ends_with("\n"));
    for (const std::string& line : split_lines(content)) {
      RECORD record;
      ASSERT_TRUE(parse_record(line, &record)) << line.substr(0, 80);
      std::smatch r;
      std::string head = record.message.substr(0, 40);
      ASSERT_TRUE(std::regex_search(head, r, numbers, std::regex_constants::match_continuous))
          << head;
      // The rest of the message has to equal the padding, which shows a piece of another thread's
      // record within the line.
      EXPECT_TRUE(record.message.substr(r[0].length()) == padding);
      EXPECT_TRUE(seen.insert({std::stoi(r[1].str()), std::stoi(r[2].str())}).second);
      // The + 2 allows for a line end of up to two bytes, which splitting has removed.
      longest_line = std::max<uintmax_t>(longest_line, line.size() + 2);
    }
  }
  // All 2000 pairs being present means that no record was lost during the rotation.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
  // Rotated once, just after crossing the limit.
  EXPECT_GT(fs::file_size(old), kMegabyte);
  // As the size is checked before each write, the old file can exceed the limit by at most the one
  // line that crossed it.
  EXPECT_LE(fs::file_size(old), kMegabyte + longest_line);
}

// A death test's child ends without its TearDown, so these paths lie in a folder never made.
class LogFileDeathTest : public testing::Test {
 protected:
  static std::filesystem::path dir() {
    return std::filesystem::temp_directory_path() / "yvnlog_LogFileDeathTest_never_made";
  }
};

TEST_F(LogFileDeathTest, OpenFailuresEndTheProcess) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string missing = utf8_path(dir() / "no-such-folder" / "agent.log");
  std::string too_long = utf8_path(dir() / "x");
  // This fills the name to exactly one character above the limit, and the cut below gives exactly
  // the limit. The folder's own path has to be shorter than that, or the subtraction would wrap
  // around.
  too_long.append(LOG_FILENAME_MAX + 1 - too_long.size(), 'x');
  std::string longest = too_long.substr(0, LOG_FILENAME_MAX);

  // The call runs in a child process, so its exit does not end the test. Both the exit status and
  // the child's standard error are checked.
  EXPECT_EXIT(open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, too_long.c_str()), exited_with_minus_one,
              ": too long path for logfile");
  // The longest accepted name gets as far as opening, which fails: no file name part is that long.
  EXPECT_EXIT(open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, longest.c_str()), exited_with_minus_one,
              ": unable to open log file \\[.*\\]: \\[.*\\] .");
  EXPECT_EXIT(open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, missing.c_str()), exited_with_minus_one,
              "unable to open log file \\[.*agent.log\\]: \\[.*\\] .");
}

}  // namespace

// A service has no standard error: what goes wrong before the log is open reaches the event log
// and, once it is named, the log file; open_log ends both.
TEST_F(LogFile, EarlyRecordsOfAServiceReachTheEventLogAndTheLogFile) {
  FAKE_EVENTLOG_SINK sink;
  set_event_source_name("Yelvan Agent [early]");
  const std::filesystem::path file = dir() / "early.log";

  testing::internal::CaptureStderr();
  yvn_error("before the service is known");
  enable_early_eventlog();
  yvn_error("unknown parameter [Foo] in config file [x.conf], line 1");
  set_early_log_file(utf8_path(file));
  yvn_log(LOG_LEVEL_CRITICAL, "invalid \"Hostname\" configuration parameter: '%s'", "a/b");
  yvn_log(LOG_LEVEL_DEBUG, "not at the default level");
  open_log(LOG_TYPE_FILE, 3, utf8_path(file).c_str());
  yvn_error("after the log is open");
  const std::vector<std::string> errors = split_lines(testing::internal::GetCapturedStderr());
  close_log();
  set_event_source_name("Yelvan Agent");

  // Standard error keeps everything, as before.
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_EQ(sink.registered, std::vector<std::string>{"Yelvan Agent [early]"});
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0].type, EVENT_TYPE_ERROR);
  EXPECT_EQ(sink.records[0].message, "unknown parameter [Foo] in config file [x.conf], line 1");
  EXPECT_EQ(sink.records[1].type, EVENT_TYPE_ERROR);
  EXPECT_EQ(sink.records[1].message, "invalid \"Hostname\" configuration parameter: 'a/b'");
  EXPECT_EQ(sink.deregistered, 1);

  const std::vector<std::string> lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" invalid \"Hostname\" configuration parameter: 'a/b'"))
      << lines[0];
}

TEST_F(LogFile, EarlyLogFileNeedsTheEarlyEventLog) {
  const std::filesystem::path file = dir() / "console.log";
  set_early_log_file(utf8_path(file));
  testing::internal::CaptureStderr();
  yvn_error("in a console");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(LogFile, CheckLogFileOpensWithoutLeavingAFile) {
  std::string error;
  const std::filesystem::path fresh = dir() / "fresh.log";
  EXPECT_EQ(check_log_file(utf8_path(fresh).c_str(), &error), kSucceed) << error;
  EXPECT_FALSE(std::filesystem::exists(fresh));

  const std::filesystem::path kept = dir() / "kept.log";
  write_file(kept, "old record\n");
  EXPECT_EQ(check_log_file(utf8_path(kept).c_str(), &error), kSucceed) << error;
  EXPECT_EQ(read_file(kept), "old record\n");

  const std::string missing = utf8_path(dir() / "no such folder" / "x.log");
  EXPECT_EQ(check_log_file(missing.c_str(), &error), kFail);
  EXPECT_EQ(error, "unable to open log file [" + missing + "]: " + errno_text(ENOENT));
  EXPECT_EQ(check_log_file(std::string(2048, 'x').c_str(), &error), kFail);
  EXPECT_EQ(error, "too long path for logfile");
}
