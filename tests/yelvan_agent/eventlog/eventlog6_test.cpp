// Tests of the newer event log reader on the in-memory event log: whole checks from open to close
// (empty, skipped and cleared logs, id gaps in the middle and at the end), the rendered fields,
// messages through publisher metadata, read failures and functions the system lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_eventlog.h"
#include "yelvan_agent/eventlog/eventlog_readers.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"

namespace {

// Each test fills a FAKE_EVENTLOGS with events, errors or absent functions and compares what the
// reader from make_eventlog6_reader() delivers: messages, return codes and progress. Most tests go
// through check(), which opens, reads and closes one reader; the lastlogsize it hands back is what
// the following check starts from. Tests that look at single fields or codes drive the reader
// themselves, passing the same lastlogsize variable to open() and then to read(). The fake also
// counts calls and open handles, so extra rendering and unreleased handles show up as failures.
const char* NOT_FOUND6 =
    "The description for Event ID:%lu in Source:'%s' cannot be found. Either the component that "
    "raises this event is not installed on your local computer or the installation is corrupted. "
    "You can install or repair the component on the local computer. If the event originated on "
    "another computer, the display information had to be saved with the event.";

// The outcome of one check(). Both codes start as FAIL, so after a failed open, where no read is
// made, last_read is still FAIL.
struct CHECK_RESULT {
  int open = FAIL;
  int last_read = FAIL;
  std::vector<std::string> messages;
  uint64_t lastlogsize = 0;
};

class Eventlog6Test : public testing::Test {
 protected:
  // One check as the active checks run it: open, read until there is no record (or `max` reads),
  // close; the progress is taken as the reads leave it.
  CHECK_RESULT check(const char* name, uint64_t lastlogsize, unsigned char skip_old = 0,
                     int max = 100) {
    CHECK_RESULT out;
    auto reader = make_eventlog6_reader(system.evt_api());
    // open() and read() work on the same lastlogsize, so whatever open() makes of it is where the
    // first read starts.
    out.open = reader->open(name, &lastlogsize);
    if (SUCCEED == out.open) {
      for (int i = 0; i < max; i++) {
        EVENTLOG_RECORD r;
        out.last_read = reader->read(name, &lastlogsize, skip_old, &r);
        // Only the first read may skip old records; the later ones have to go on from lastlogsize,
        // or records arriving in between could be skipped too.
        skip_old = 0;
        // Success without a message means that nothing is left to read. On a failure the loop ends
        // as well, and last_read keeps that code.
        if (SUCCEED != out.last_read || !r.message) break;
        out.messages.push_back(*r.message);
      }
    }
    reader->close();
    // Reached after a failed open too, so close() must also release what a half finished open()
    // left behind.
    EXPECT_EQ(0, system.open_handles) << "every handle is closed";
    out.lastlogsize = lastlogsize;
    return out;
  }
  // Appends events to "App" with the message "e<id>": the template "e%1" gets the id as its only
  // insert. Calls add up, so a test can let new events arrive between two checks.
  void ids(std::initializer_list<uint64_t> list) {
    system.publishers["P"][1] = "e%1";
    for (uint64_t id : list) {
      system.add("App", {.id = id, .source = "P", .event_id = 1, .strings = {std::to_string(id)}});
    }
  }

  FAKE_EVENTLOGS system;
};

using MESSAGES = std::vector<std::string>;

TEST_F(Eventlog6Test, WhereReadingStartsAndEnds) {
  // Progress beyond the newest id means a cleared log: {1, 2} with 3 or 500 is read from e1 on,
  // while {1, 2, 3} with 3 has nothing new. The number of records does not tell the newest id:
  // {10, 11, 15} holds three records from 10 on, yet ends at 15, not 12. An empty log takes the
  // progress back to 0.
  struct CASE {
    const char* what;
    std::vector<uint64_t> ids;
    uint64_t lastlogsize;
    unsigned char skip_old;
    MESSAGES messages;
    uint64_t after;
  } cases[] = {
      {"empty log", {}, 7, 0, {}, 0},
      {"all", {1, 2, 3}, 0, 0, {"e1", "e2", "e3"}, 3},
      {"after progress", {1, 2, 3}, 2, 0, {"e3"}, 3},
      {"nothing new", {1, 2, 3}, 3, 0, {}, 3},
      {"skip", {1, 2, 3}, 0, 1, {}, 3},
      {"skip to the newest id, past gaps", {1, 2, 3, 7}, 0, 1, {}, 7},
      {"skip on an empty log", {}, 0, 1, {}, 0},
      {"cleared", {1, 2}, 500, 0, {"e1", "e2"}, 2},
      {"cleared, at LastID", {1, 2}, 3, 0, {"e1", "e2"}, 2},
      {"older ones overwritten", {100, 101}, 3, 0, {"e100", "e101"}, 101},
      {"gaps in the middle", {10, 11, 15}, 0, 0, {"e10", "e11", "e15"}, 15},
      {"gaps, after the gap", {10, 11, 15}, 11, 0, {"e15"}, 15},
      {"gaps, nothing new past LastID", {10, 11, 15}, 15, 0, {}, 15},
      {"gaps at the end", {1, 2, 3, 9}, 3, 0, {"e9"}, 9},
      {"gap just before LastID", {10, 12, 13}, 12, 0, {"e13"}, 13},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    // Creates the log even for rows without ids; an unknown channel would make open() fail instead
    // of giving an empty log.
    system.logs["App"];
    for (uint64_t id : c.ids) ids({id});
    const CHECK_RESULT r = check("App", c.lastlogsize, c.skip_old);
    EXPECT_EQ(SUCCEED, r.open) << c.what;
    EXPECT_EQ(SUCCEED, r.last_read) << c.what;
    EXPECT_EQ(c.messages, r.messages) << c.what;
    EXPECT_EQ(c.after, r.lastlogsize) << c.what;
  }
}

TEST_F(Eventlog6Test, GapsAreNotReadTwice) {
  ids({10, 11, 15});
  CHECK_RESULT r = check("App", 0);
  ASSERT_EQ((MESSAGES{"e10", "e11", "e15"}), r.messages);
  for (int pass = 0; pass < 2; pass++) {
    // Each pass starts from the progress of the one before. Three records from 10 on would end at
    // 12 if no id were absent, so 15 must not be mistaken for the progress of a cleared log, which
    // would send all three again.
    r = check("App", r.lastlogsize);
    EXPECT_EQ(MESSAGES{}, r.messages) << pass;
    EXPECT_EQ(15u, r.lastlogsize);
  }
  ids({16});
  EXPECT_EQ(MESSAGES{"e16"}, check("App", r.lastlogsize).messages);
}

TEST_F(Eventlog6Test, RenderedFields) {
  system.publishers["Microsoft-Windows-Security-Auditing"][4625] = "An account failed: %1";
  // The event id is 0x10000 + 4625 = 70161, but the message is stored under 4625 and eventid must
  // be 4625: only the low 16 bits count. Of the keywords, bit 53 has to stay while bit 63 and the
  // low byte are masked out.
  system.add("Security", {.id = 42,
                          .source = "Microsoft-Windows-Security-Auditing",
                          .event_source_name = "Security",
                          .event_id = 0x10000 + 4625,
                          .severity = 0,
                          .keywords = (uint64_t{1} << 63) | (uint64_t{1} << 53) | 0xFF,
                          .time = 1700000123,
                          .strings = {"bob"}});
  auto reader = make_eventlog6_reader(system.evt_api());
  EXPECT_TRUE(reader->uses_levels());
  uint64_t lastlogsize = 0;
  ASSERT_EQ(SUCCEED, reader->open("Security", &lastlogsize));
  EVENTLOG_RECORD r;
  ASSERT_EQ(SUCCEED, reader->read("Security", &lastlogsize, 0, &r));
  EXPECT_EQ(42u, lastlogsize);
  EXPECT_EQ("An account failed: bob", r.message);
  EXPECT_EQ("Microsoft-Windows-Security-Auditing", r.source);
  EXPECT_EQ(std::optional<std::string>("Security"), r.source_name);
  EXPECT_EQ(4625u, r.eventid);
  EXPECT_EQ(0, r.severity);
  EXPECT_EQ(uint64_t{1} << 53, r.keywords) << "only the audit bits survive";
  EXPECT_EQ(1700000123u, r.timestamp);
}

TEST_F(Eventlog6Test, Messages) {
  // A name of 400 characters does not fit the room of the first rendering, so this event is
  // rendered twice, which the EvtRender count below includes.
  const std::string long_provider(400, 'p');
  system.publishers["P"][1] = "value %1 and %2";
  system.publishers["P"][2] = "plain";
  system.publishers[long_provider][3] = "long provider";
  system.add("App", {.source = "P", .event_id = 1, .strings = {"a"}});
  system.add("App", {.source = "P", .event_id = 2});
  system.add("App", {.source = "P", .event_id = 9});
  system.add("App", {.source = "NoMetadata", .event_id = 4});
  system.add("App", {.source = long_provider, .event_id = 3});
  const CHECK_RESULT r = check("App", 0);
  EXPECT_EQ((MESSAGES{"value a and %2", "plain", yvn_format(NOT_FOUND6, 9ul, "P"),
                      yvn_format(NOT_FOUND6, 4ul, "NoMetadata"), "long provider"}),
            r.messages)
      << "an unresolved insert still gives the text; no message or no metadata the fixed one";
  EXPECT_EQ(1 + 5 + 1, system.calls["EvtRender"])
      << "the first event at open, then each event once, and once more for the long name";
}

TEST_F(Eventlog6Test, Failures) {
  // An event that cannot be rendered is passed over when a later one can be read: with 2 broken,
  // e1 and e3 arrive and the progress is 3. When the broken one is the last, the read fails and
  // the progress stays at 2, so event 3 is not taken as read. A failing result set ends the check
  // with success and the progress reached so far.
  struct CASE {
    const char* what;
    void (*setup)(FAKE_EVENTLOGS&);
    int open;
    int last_read;
    MESSAGES messages;
    uint64_t after;
  } cases[] = {
      {"unknown channel", [](FAKE_EVENTLOGS& s) { s.logs.erase("App"); }, FAIL, FAIL, {}, 0},
      {"record count", [](FAKE_EVENTLOGS& s) { s.record_count_fails = true; }, FAIL, FAIL, {}, 0},
      {"first event cannot be taken",
       [](FAKE_EVENTLOGS& s) { s.first_next_error = 1717; },
       FAIL,
       FAIL,
       {},
       0},
      {"one event cannot be rendered",
       [](FAKE_EVENTLOGS& s) { s.render_errors[2] = 13; },
       SUCCEED,
       SUCCEED,
       {"e1", "e3"},
       3},
      {"the last event cannot be rendered",
       [](FAKE_EVENTLOGS& s) { s.render_errors[3] = 13; },
       SUCCEED,
       FAIL,
       {"e1", "e2"},
       2},
      {"the result set fails after the first event: the check ends there",
       [](FAKE_EVENTLOGS& s) { s.result_set_errors[2] = 1722; },
       SUCCEED,
       SUCCEED,
       {"e1"},
       1},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    ids({1, 2, 3});
    // Runs after ids(), so a row can erase or break the events just added.
    c.setup(system);
    const CHECK_RESULT r = check("App", 0);
    EXPECT_EQ(c.open, r.open) << c.what;
    if (SUCCEED == r.open) {
      EXPECT_EQ(c.last_read, r.last_read) << c.what;
    }
    EXPECT_EQ(c.messages, r.messages) << c.what;
    EXPECT_EQ(c.after, r.lastlogsize) << c.what;
  }
  // The system still has the last row's "App" log, so the failure comes from the empty name alone.
  const CHECK_RESULT empty_name = check("", 0);
  EXPECT_EQ(FAIL, empty_name.open);
}

TEST_F(Eventlog6Test, SkipFailsWhenTheNewestEventCannotBeRead) {
  // To skip, the reader has to fetch the newest event, here 3, and the error sits on that one.
  // Opening looks at the oldest event and therefore still succeeds.
  ids({1, 2, 3});
  system.result_set_errors[3] = 1722;  // where the newest-first query starts
  const CHECK_RESULT r = check("App", 0, 1);
  EXPECT_EQ(SUCCEED, r.open);
  EXPECT_EQ(FAIL, r.last_read) << "not knowing where to skip to, nothing is taken as read";
  EXPECT_EQ(0u, r.lastlogsize);
}

TEST_F(Eventlog6Test, MissingFunctions) {
  // The first two functions are needed to open the log, the third only to build a message. Where
  // open() does not succeed, the read column is not used.
  struct CASE {
    const char* function;
    int open;
    int read;
  } cases[] = {
      {"EvtOpenLog", EVENTLOG_MISSING_FUNCTION, 0},
      {"EvtQuery", EVENTLOG_MISSING_FUNCTION, 0},
      {"EvtFormatMessage", SUCCEED, EVENTLOG_MISSING_FUNCTION},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    ids({1, 2});
    system.missing_functions = {c.function};
    auto reader = make_eventlog6_reader(system.evt_api());
    uint64_t lastlogsize = 0;
    EXPECT_EQ(c.open, reader->open("App", &lastlogsize)) << c.function;
    if (SUCCEED == c.open) {
      EVENTLOG_RECORD r;
      EXPECT_EQ(c.read, reader->read("App", &lastlogsize, 0, &r)) << c.function;
      // An event whose message could not be built must not count as read.
      EXPECT_EQ(0u, lastlogsize) << c.function;
    }
    EXPECT_EQ(c.function, reader->missing_function());
    EXPECT_EQ("wevtapi.dll", reader->missing_library());
    reader->close();
    EXPECT_EQ(0, system.open_handles) << c.function;
  }
}

}  // namespace
