// Logger tests that need no files: the level filter, standard error before the log is opened,
// the record prefix and the event-log target.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "yvnlog/eventlog_sink.h"
#include "yvnlog/log.h"

namespace {

// The level 5 has no name of its own. Like LOG_LEVEL_EMPTY it is in none of the written lists
// below, so a record of either level has to be dropped at each setting.
constexpr int kAllLevels[] = {LOG_LEVEL_EMPTY,   LOG_LEVEL_CRITICAL, LOG_LEVEL_ERROR,
                              LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG,    5,
                              LOG_LEVEL_ALWAYS};

// One setting of the filter and the levels that get through it.
struct LEVEL_CASE {
  int configured;
  std::vector<int> written;
};

// Each step lets one more level through, and LOG_LEVEL_ALWAYS passes at each of them, even at 0.
const LEVEL_CASE kLevelCases[] = {
    {0, {LOG_LEVEL_ALWAYS}},
    {1, {LOG_LEVEL_CRITICAL, LOG_LEVEL_ALWAYS}},
    {2, {LOG_LEVEL_CRITICAL, LOG_LEVEL_ERROR, LOG_LEVEL_ALWAYS}},
    {3, {LOG_LEVEL_CRITICAL, LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, LOG_LEVEL_ALWAYS}},
    {4,
     {LOG_LEVEL_CRITICAL, LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, LOG_LEVEL_ALWAYS}},
};

bool contains(const std::vector<int>& levels, int level) {
  for (int l : levels)
    if (l == level) return true;
  return false;
}

// The id is that of the calling thread, so this has to be called on the thread that wrote the
// record.
std::string stderr_line(const std::string& message) {
  return program_name() + " [" + std::to_string(yvn_thread_id()) + "]: " + message;
}

// Captures standard error around `body`, without line-end differences.
template <typename F>
std::vector<std::string> stderr_of(F body) {
  // Captures cannot be nested, so the body must not start one of its own.
  testing::internal::CaptureStderr();
  body();
  return split_lines(testing::internal::GetCapturedStderr());
}

TEST(LogLevel, FilterByConfiguredLevel) {
  // The sink exists before the first open_log, so that opening the event-log target registers with
  // the fake. It serves all settings, hence the clearing at the start of each round.
  FAKE_EVENTLOG_SINK sink;
  for (const LEVEL_CASE& c : kLevelCases) {
    SCOPED_TRACE("DebugLevel " + std::to_string(c.configured));
    sink.records.clear();
    std::vector<std::string> errors = stderr_of([&] {
      open_log(LOG_TYPE_EVENTLOG, c.configured, nullptr);
      for (int level : kAllLevels) {
        // The answer of log_level_enabled and the real outcome of yvn_log are checked against the
        // same list, so the two cannot drift apart unnoticed.
        EXPECT_EQ(log_level_enabled(level), contains(c.written, level) ? kSucceed : kFail)
            << "level " << level;
        yvn_log(level, "record of level %d", level);
      }
    });
    // DebugLevel 0 opens nothing: the banners keep going to standard error.
    size_t written = c.configured == 0 ? errors.size() : sink.records.size();
    // At setting 3, for example, four of the seven records have to arrive. At 0 the one banner is
    // counted from standard error.
    EXPECT_EQ(written, c.written.size());
    close_log();
  }
}

TEST(LogLevel, DefaultBeforeOpenIsWarning) {
  // Earlier tests may have left a log open. Closing brings back the undefined target and the
  // default level.
  close_log();
  EXPECT_EQ(log_type(), LOG_TYPE_UNDEFINED);
  EXPECT_EQ(log_level(), LOG_LEVEL_WARNING);
  EXPECT_EQ(log_level_enabled(LOG_LEVEL_WARNING), kSucceed);
  EXPECT_EQ(log_level_enabled(LOG_LEVEL_DEBUG), kFail);
  EXPECT_EQ(log_level_enabled(LOG_LEVEL_ALWAYS), kSucceed);
}

TEST(LogStderr, RecordsBeforeOpenCarryTheLevelPrefix) {
  // Without an open log, records go to standard error under the default level, which is why the
  // debug record below is dropped.
  close_log();
  set_program_name("yvnlog_test");
  std::vector<std::string> lines = stderr_of([] {
    yvn_log(LOG_LEVEL_CRITICAL, "cannot add item key: %s", "agent.ping");
    yvn_log(LOG_LEVEL_ERROR, "e%d", 2);
    yvn_log(LOG_LEVEL_WARNING, "w");
    yvn_log(LOG_LEVEL_DEBUG, "dropped at level 3");
    yvn_log(LOG_LEVEL_ALWAYS, "banner");
  });
  // Critical and error records differ only in the case of the prefix, "ERROR: " against "Error: ",
  // and a banner has none.
  std::vector<std::string> expected = {stderr_line("ERROR: cannot add item key: agent.ping"),
                                       stderr_line("Error: e2"), stderr_line("Warning: w"),
                                       stderr_line("banner")};
  EXPECT_EQ(lines, expected);
}

TEST(LogStderr, DebugLevelZeroKeepsOnlyBannersOnStderr) {
  set_program_name("yvnlog_test");
  std::vector<std::string> lines = stderr_of([] {
    // With level 0 the file name is not used and the target stays undefined, so the banner takes
    // the same way as before opening.
    open_log(LOG_TYPE_FILE, LOG_LEVEL_EMPTY, "never-created.log");
    yvn_log(LOG_LEVEL_CRITICAL, "not written");
    yvn_log(LOG_LEVEL_ALWAYS, "Yelvan Agent started");
  });
  EXPECT_EQ(lines, std::vector<std::string>{stderr_line("Yelvan Agent started")});
  EXPECT_EQ(log_type(), LOG_TYPE_UNDEFINED);
  close_log();
}

TEST(LogStderr, YvnErrorFormatKeepsErrno) {
  set_program_name("yelvan_vadido");
  // The value is set before the capture and has to survive both the formatting and the output.
  errno = EACCES;
  std::vector<std::string> lines = stderr_of([] { yvn_error("bad option '%c'", 'q'); });
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(lines, std::vector<std::string>{stderr_line("bad option 'q'")});
}

// The id is padded to six characters but not cut, so 42 gets four blanks and 1234567 keeps its
// seven digits. Milliseconds have three digits, so 12 becomes 012.
TEST(LogPrefix, FieldsAreZeroPaddedAndThreadIdRightAligned) {
  struct {
    long thread_id;
    LOG_TIME time;
    const char* expected;
  } cases[] = {
      {42, {2024, 3, 5, 7, 8, 9, 12}, "    42:20240305:070809.012 "},
      {1234567, {1999, 12, 31, 23, 59, 59, 999}, "1234567:19991231:235959.999 "},
      {0, {2000, 1, 1, 0, 0, 0, 0}, "     0:20000101:000000.000 "},
  };
  for (const auto& c : cases) EXPECT_EQ(log_record_prefix(c.thread_id, c.time), c.expected);
}

TEST(LogEventlog, RecordsCarryTypeTagAndMessage) {
  FAKE_EVENTLOG_SINK sink;
  open_log(LOG_TYPE_EVENTLOG, LOG_LEVEL_DEBUG, nullptr);
  EXPECT_EQ(log_type(), LOG_TYPE_EVENTLOG);
  // The source is registered once, at opening, under the current source name.
  ASSERT_EQ(sink.registered, std::vector<std::string>{event_source_name()});

  // Five levels map to three event types: critical and error share one, debug and always another.
  const struct {
    int level;
    int type;
  } cases[] = {{LOG_LEVEL_CRITICAL, EVENT_TYPE_ERROR},
               {LOG_LEVEL_ERROR, EVENT_TYPE_ERROR},
               {LOG_LEVEL_WARNING, EVENT_TYPE_WARNING},
               {LOG_LEVEL_DEBUG, EVENT_TYPE_INFORMATION},
               {LOG_LEVEL_ALWAYS, EVENT_TYPE_INFORMATION}};
  for (const auto& c : cases) yvn_log(c.level, "level %d: %s", c.level, "caf\xC3\xA9");

  ASSERT_EQ(sink.records.size(), std::size(cases));
  // The thread id travels in a tag of its own, so the message has to arrive without it. The
  // accented letter has to come through as the same two bytes.
  std::string tag = "[" + std::to_string(yvn_thread_id()) + "]: ";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink.records[i].type, cases[i].type) << "level " << cases[i].level;
    EXPECT_EQ(sink.records[i].tag, tag);
    EXPECT_EQ(sink.records[i].message, "level " + std::to_string(cases[i].level) + ": caf\xC3\xA9");
  }
  close_log();
  // Closing has to release the one registration made at opening.
  EXPECT_EQ(sink.deregistered, 1);
  EXPECT_EQ(log_type(), LOG_TYPE_UNDEFINED);
}

TEST(LogEventlog, FileTargetWithoutNameUsesEventlog) {
  // The cast gives both items of the list the same type. A bare nullptr next to "" would not
  // compile in this loop.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    FAKE_EVENTLOG_SINK sink;
    open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, name);
    EXPECT_EQ(log_type(), LOG_TYPE_EVENTLOG);
    EXPECT_EQ(sink.registered.size(), 1u);
  }
}

TEST(LogEventlog, LongMessagesAreCutOnCharacterBoundary) {
  FAKE_EVENTLOG_SINK sink;
  open_log(LOG_TYPE_EVENTLOG, LOG_LEVEL_WARNING, nullptr);
  const std::string e_acute = "\xC3\xA9";
  // The limit is in bytes and a message of exactly that length stays whole. In the third case the
  // text is one byte over and the cut would fall inside the accented letter, so both its bytes go.
  // In the last one the letter ends right at the limit and only the "y" is lost.
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {std::string(LOG_MESSAGE_MAX, 'x'), std::string(LOG_MESSAGE_MAX, 'x')},
      {std::string(70000, 'x'), std::string(LOG_MESSAGE_MAX, 'x')},
      // The two-byte character would straddle the limit: it goes whole.
      {std::string(LOG_MESSAGE_MAX - 1, 'x') + e_acute, std::string(LOG_MESSAGE_MAX - 1, 'x')},
      {std::string(LOG_MESSAGE_MAX - 2, 'x') + e_acute + "y",
       std::string(LOG_MESSAGE_MAX - 2, 'x') + e_acute},
  };
  for (const auto& c : cases) yvn_log(LOG_LEVEL_WARNING, "%s", c.message.c_str());
  ASSERT_EQ(sink.records.size(), std::size(cases));
  // Records arrive in the order of the calls, so they can be matched to the cases by index.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(sink.records[i].message == cases[i].expected) << "case " << i;
}

TEST(LogEventlog, SourceNameIsCutToItsBuffer) {
  // The name is shared by the whole process, so it is saved here and put back at the end for the
  // other tests.
  std::string before = event_source_name();
  EXPECT_EQ(before, "Yelvan Agent");
  // At most 63 bytes are kept. 62 letters and a two-byte character make 64, and as half a
  // character must not remain, the result has 62.
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Yelvan Agent [web01]", "Yelvan Agent [web01]"},
      {std::string(70, 'n'), std::string(63, 'n')},
      {std::string(62, 'n') + "\xC3\xA9", std::string(62, 'n')},
  };
  for (const auto& c : cases) {
    set_event_source_name(c.name);
    EXPECT_EQ(event_source_name(), c.expected);
  }
  set_event_source_name(before);
}

}  // namespace
