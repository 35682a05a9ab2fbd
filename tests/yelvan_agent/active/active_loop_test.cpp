// Tests of the processing loop: simple items and "YVN_NOTSUPPORTED", the parameter checks and
// budgets of log and event log items with fake readers, the event severities and filters, and the
// thread's schedules run against a server on 127.0.0.1 with a clock that the idle wait moves.
#include <memory>
#include <string>
#include <vector>

#include "active_test_util.h"

namespace {

// Runs the active-check code in two ways: process_active_checks for single passes whose results
// stay in the list and value buffer, and active_checks_loop for whole schedules whose results are
// read from what a local server received. The log and event log readers are swapped for fakes
// through active_readers(), and file-level variables steer them and record their calls. Those
// variables outlive a test, so each user sets, clears or restores what it relies on. Configuration
// has to be set before start(), which builds the list and buffer from it, and add_check comes
// after that.
class ActiveLoopTest : public ACTIVE_TEST {};

using VALUES = std::vector<std::string>;

// Uses no fixture, since both functions turn codes into a number and a name without a list, buffer
// or clock. A code with no known meaning keeps its own number and gets an empty name, so 65535
// stays 65535.
TEST(EventlogSeverity, NumbersAndNames) {
  struct CASE {
    unsigned short code;
    uint64_t keywords;
    unsigned short number;
    std::string name;
  };
  // 0 and 4 both mean information. 3 lies between the known values and falls through as number 3
  // without a name.
  const CASE classic[] = {
      {0, 0, 1, "Information"},
      {4, 0, 1, "Information"},
      {1, 0, 4, "Error"},
      {2, 0, 2, "Warning"},
      {8, 0, 8, "Success Audit"},
      {16, 0, 7, "Failure Audit"},
      {3, 0, 3, ""},
      {65535, 0, 65535, ""},
  };
  for (const CASE& c : classic) {
    const EVENTLOG_SEVERITY s = severity_from_event_type(c.code);
    EXPECT_EQ(c.number, s.number) << c.code;
    EXPECT_EQ(c.name, s.name) << c.code;
  }
  // The two audit results are keyword bits 52 and 53, not levels of their own.
  const uint64_t failure = uint64_t{1} << 52, success = uint64_t{1} << 53;
  // Audit bits count only for the informational levels: level 4 with the failure bit gives 7,
  // while level 2 with the same bit remains error 4. With both bits set failure wins, and an
  // unknown level such as 255 is not rescued by the success bit.
  const CASE levels[] = {
      {1, 0, 9, "Critical"},
      {2, 0, 4, "Error"},
      {3, 0, 2, "Warning"},
      {5, 0, 10, "Verbose"},
      {0, 0, 1, "Information"},
      {4, 0, 1, "Information"},
      {4, failure, 7, "Failure Audit"},
      {0, success, 8, "Success Audit"},
      {4, failure | success, 7, "Failure Audit"},
      {2, failure, 4, "Error"},
      {6, 0, 6, ""},
      {255, success, 255, ""},
  };
  for (const CASE& c : levels) {
    const EVENTLOG_SEVERITY s = severity_from_level(c.code, c.keywords);
    EXPECT_EQ(c.number, s.number) << c.code;
    EXPECT_EQ(c.name, s.name) << c.code;
  }
}

TEST_F(ActiveLoopTest, SimpleItemsAndNotSupported) {
  // The long send interval keeps values in the buffer, where held_values() can see them.
  agent_config.buffer_send = 3600;
  start();
  add_check("agent.ping", "agent.ping", 30, 0, 0);
  // The second argument is the key as the server wrote it. Values are reported under that one,
  // macro included, while the first is the key that gets evaluated and named in the log.
  add_check("no.such.key", "no.such.key[{$X}]", 30, 0, 0);
  add_check("test.answer", "test.answer", 30, 0, 0);
  // This item could answer, as its metric returns "x" below, but its status is already "not
  // supported" before the first pass. Its absence from the held values shows that the status alone
  // keeps an item from running.
  active_check_list()[2].status = ACTIVE_STATUS_NOTSUPPORTED;
  test_metric_answer = "x";
  const int t0 = fake_seconds;

  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ((VALUES{"agent.ping=1", "no.such.key[{$X}]=YVN_NOTSUPPORTED"}), held_values());
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[1].status);
  EXPECT_EQ(1u, count_of(log_text(), "active check \"no.such.key\" is not supported"));
  // The next check is counted from the moment of the pass: t0 plus the delay of 30.
  EXPECT_EQ(t0 + 30, active_check_list()[0].nextcheck);
  EXPECT_EQ(t0, value_buffer().values[0].clock);

  // One second short of nextcheck; the single second added further down reaches it exactly, which
  // shows that an item is due when the clock equals nextcheck.
  fake_seconds += 29;
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ(2, value_buffer().count) << "nothing due yet";
  fake_seconds += 1;
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ((VALUES{"agent.ping=1", "no.such.key[{$X}]=YVN_NOTSUPPORTED", "agent.ping=1"}),
            held_values())
      << "the unsupported item rests until a new list names it";
}

// The fake log reader: what it was given, and what it does.
struct LOG_CALL {
  int is_logrt;
  std::string file, encoding, pattern, output;
  // The budgets as they stood on entry: s_count for values sent, p_count for lines examined. They
  // are copied because the reader receives them as pointers.
  int p_count, s_count;
  unsigned char skip_old;
};
// Grows across passes and tests, so a test that looks at the number or position of calls clears it
// first.
std::vector<LOG_CALL> log_calls;
int log_errors_to_add = 0;  // per call
int log_values_per_call = 0;

// Stands in for the log reader: it records its arguments, adds the scripted errors and feeds
// made-up lines to the process_value callback. Each line is named after the position behind it,
// ten further than the last, so a start at 0 gives "line10" and then "line20". It returns SUCCEED
// even when it adds errors, so they reach the caller through error_count alone.
int fake_process_logrt(int is_logrt, const char* filename, uint64_t* lastlogsize, int* mtime,
                       unsigned char* skip_old, int*, int*, int* error_count,
                       std::vector<LOGFILE_INFO>*, const char* encoding,
                       const std::vector<GLOBAL_REGEXP>&, const char* pattern,
                       const char* output_template, int* p_count, int* s_count,
                       PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                       const char* hostname, const char* key) {
  log_calls.push_back(
      {is_logrt, filename, encoding, pattern, output_template, *p_count, *s_count, *skip_old});
  *error_count += log_errors_to_add;
  for (int i = 0; i < log_values_per_call; i++) {
    // The new position is kept apart until the value has been accepted. If process_value refuses
    // it, lastlogsize stays where it was and the same line is produced again on the next call.
    uint64_t next = *lastlogsize + 10;
    const std::string line = "line" + std::to_string(next);
    // The closing 1 marks the value as persistent, which makes it count against the share of the
    // buffer reserved for such values.
    if (SUCCEED != process_value(server, port, hostname, key, line.c_str(), &next, mtime, nullptr,
                                 nullptr, nullptr, nullptr, 1)) {
      break;
    }
    *lastlogsize = next;
  }
  return SUCCEED;
}

// Each key goes through one pass with a delay of 30, and either the reader gets the parsed
// parameters or the item becomes unsupported without the reader being called. The value budget is
// lines per second times delay and the line budget four times that: 20 gives 600 and 2400, and an
// omitted maxlines counts as 100, giving 3000 and 12000. The accepted range is 1 to 1000, so 0 and
// 1001 are refused. The encoding reaches the reader in capitals.
TEST_F(ActiveLoopTest, LogItemParameters) {
  struct CASE {
    std::string key;
    bool supported;
    LOG_CALL call;  // when supported
  } cases[] = {
      {"log[/var/log/a.log]", true, {0, "/var/log/a.log", "", "", "", 12000, 3000, 0}},
      {"logrt[\"/d/^a.*$\",err,utf-8,20,skip,\\1]",
       true,
       {1, "/d/^a.*$", "UTF-8", "err", "\\1", 2400, 600, 1}},
      {"log[/a,,,,all]", true, {0, "/a", "", "", "", 12000, 3000, 0}},
      {"log[/a,,,1000,]", true, {0, "/a", "", "", "", 120000, 30000, 0}},
      {"log[/a,,,1]", true, {0, "/a", "", "", "", 120, 30, 0}},
      {"log[/a,b,c,1,skip,f,g]", false, {}},
      {"log[/a,,,0]", false, {}},
      {"log[/a,,,1001]", false, {}},
      {"log[/a,,,ten]", false, {}},
      {"log[/a,,,,new]", false, {}},
      {"log[/a,," + std::string(32, 'e') + "]", false, {}},
      {"log[/a,\"" + std::string(2048, 'r') + "\"]", false, {}},
      {"logrt[\"/a]", false, {}},
  };
  active_readers().process_logrt = fake_process_logrt;
  for (const CASE& c : cases) {
    // A new list and buffer for each key, so that index 0 below belongs to this case.
    free_active_metrics();
    agent_config.buffer_send = 3600;
    start();
    add_check(c.key, "item", 30, 0, 0);
    ACTIVE_CHECK& e = active_check_list()[0];
    // A recognisable modification time, to see whether it comes back in the "not supported"
    // report.
    e.mtime = 88;
    log_calls.clear();
    process_active_checks("127.0.0.1", 1);
    if (c.supported) {
      ASSERT_EQ(1u, log_calls.size()) << c.key;
      const LOG_CALL& got = log_calls[0];
      EXPECT_EQ(c.call.is_logrt, got.is_logrt) << c.key;
      EXPECT_EQ(c.call.file, got.file) << c.key;
      EXPECT_EQ(c.call.encoding, got.encoding) << c.key;
      EXPECT_EQ(c.call.pattern, got.pattern) << c.key;
      EXPECT_EQ(c.call.output, got.output) << c.key;
      EXPECT_EQ(c.call.p_count, got.p_count) << c.key;
      EXPECT_EQ(c.call.s_count, got.s_count) << c.key;
      EXPECT_EQ(c.call.skip_old, got.skip_old) << c.key;
      EXPECT_EQ(ACTIVE_STATUS_ACTIVE, e.status) << c.key;
      EXPECT_TRUE(held_values().empty()) << c.key;
    } else {
      EXPECT_TRUE(log_calls.empty()) << c.key;
      EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, e.status) << c.key;
      // An ASSERT, because the next line takes values[0], which must exist.
      ASSERT_EQ(VALUES{"item=YVN_NOTSUPPORTED"}, held_values()) << c.key;
      const BUFFERED_VALUE& v = value_buffer().values[0];
      // Only logrt items report their modification time; for log items the field is 0.
      EXPECT_EQ(c.key.starts_with("logrt[") ? 88 : 0, v.mtime) << c.key;
      EXPECT_EQ(0, v.persistent) << c.key;
    }
  }
}

TEST_F(ActiveLoopTest, LogBudgetsComeFromAPeriodOfAtLeastOneSecond) {
  active_readers().process_logrt = fake_process_logrt;
  agent_config.buffer_send = 3600;
  start();
  // With a delay of 0 the plain product would be 0 and the reader could do nothing. The period is
  // raised to one second instead, so 5 lines per second give 5 values and 20 lines.
  add_check("log[/a,,,5]", "item", 0, 0, 0);
  log_calls.clear();
  process_active_checks("127.0.0.1", 1);
  ASSERT_EQ(1u, log_calls.size());
  EXPECT_EQ(5, log_calls[0].s_count);
  EXPECT_EQ(20, log_calls[0].p_count);
}

// A pass without an error sets the count back to 0, so two errors, a good pass and two more errors
// leave the item active. The third error in a row switches the status and clears the count as
// well, hence the final 0.
TEST_F(ActiveLoopTest, ThirdReadingErrorInARowMakesTheItemNotSupported) {
  active_readers().process_logrt = fake_process_logrt;
  agent_config.buffer_send = 3600;
  start();
  add_check("log[/a]", "log[/a]", 1, 0, 0);
  ACTIVE_CHECK& e = active_check_list()[0];
  const int errors[] = {1, 1, 0, 1, 1, 1};
  const int count_after[] = {1, 2, 0, 1, 2, 0};
  for (size_t i = 0; i < std::size(errors); i++) {
    log_errors_to_add = errors[i];
    process_active_checks("127.0.0.1", 1);
    // The item's delay is one second, so this makes it due again for the next round.
    fake_seconds += 1;
    EXPECT_EQ(count_after[i], e.error_count) << i;
    EXPECT_EQ(i + 1 < std::size(errors) ? ACTIVE_STATUS_ACTIVE : ACTIVE_STATUS_NOTSUPPORTED,
              e.status)
        << i;
  }
  // The variable is shared by the file; left at 1 it would add errors to the reads of later tests.
  log_errors_to_add = 0;
}

// The fixture leaves active_readers() empty, so there is no log reader to call. The report still
// carries the progress given to add_check, 5 and 7, and the server's position is not lost.
TEST_F(ActiveLoopTest, LogItemsWithoutAReaderAreNotSupported) {
  start();
  add_check("logrt[/a/b.*]", "logrt[/a/b.*]", 1, 5, 7);
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status);
  ASSERT_EQ(VALUES{"logrt[/a/b.*]=YVN_NOTSUPPORTED"}, held_values());
  EXPECT_EQ(5u, value_buffer().values[0].lastlogsize);
  EXPECT_EQ(7, value_buffer().values[0].mtime);
}

// A fake event log: records numbered from 1, handed out after the given lastlogsize.
struct FAKE_EVENT {
  std::string message, source;
  // Read as a level or as a classic event type, depending on `levels` in the script.
  unsigned short severity;
  unsigned long eventid;
  uint64_t keywords;
};
// The reader objects are created and destroyed inside the code under test, so their instructions
// and counters live here, where the test can reach them. Assigning a fresh EVENTLOG_SCRIPT resets
// both; it has to happen before a case sets its own fields.
struct EVENTLOG_SCRIPT {
  bool levels = true;
  std::vector<FAKE_EVENT> events;
  int open_result = SUCCEED;
  int fail_read_at = 0;     // 1-based read call that fails (0: none)
  int missing_read_at = 0;  // 1-based read call whose function is missing
  // The skip_old flag of each read call, in order, including calls that fail or find no record.
  std::vector<unsigned char> skip_old_seen;
  int opened = 0, closed = 0, reads = 0;
};
EVENTLOG_SCRIPT script;

// Keeps no state of its own; everything comes from and goes to `script`.
class FAKE_EVENTLOG : public EVENTLOG_READER {
 public:
  bool uses_levels() const override { return script.levels; }
  int open(const char*, uint64_t*) override {
    script.opened++;
    return script.open_result;
  }
  // Hands out the record after lastlogsize and moves lastlogsize on by one. The end of the log is
  // also SUCCEED, but with lastlogsize unchanged, which is how a caller tells it from a record.
  // The scripted failures return before anything is moved or filled in.
  int read(const char*, uint64_t* lastlogsize, unsigned char skip_old,
           EVENTLOG_RECORD* record) override {
    script.reads++;
    script.skip_old_seen.push_back(skip_old);
    if (script.reads == script.fail_read_at) return FAIL;
    if (script.reads == script.missing_read_at) return EVENTLOG_MISSING_FUNCTION;
    if (*lastlogsize >= script.events.size()) return SUCCEED;
    // Record numbers start at 1 and the vector at 0, so a lastlogsize of 0 picks element 0, which
    // is record 1.
    const FAKE_EVENT& e = script.events[*lastlogsize];
    (*lastlogsize)++;
    record->message = e.message;
    record->source = e.source;
    record->severity = e.severity;
    record->eventid = e.eventid;
    record->keywords = e.keywords;
    // lastlogsize has already moved, so record 1 is stamped 1600000001.
    record->timestamp = 1600000000 + static_cast<unsigned long>(*lastlogsize);
    return SUCCEED;
  }
  void close() override { script.closed++; }
  std::string missing_function() const override { return "EvtQuery"; }
  std::string missing_library() const override { return "wevtapi.dll"; }
};

std::unique_ptr<EVENTLOG_READER> open_fake_eventlog() { return std::make_unique<FAKE_EVENTLOG>(); }

// As levels these are a warning, an error, an information and one without a name, so each severity
// filter picks a known subset.
std::vector<FAKE_EVENT> four_events() {
  return {{"disk full", "Disk", 3, 51, 0},
          {"service died", "Service Control Manager", 2, 7034, 0},
          {"started", "Service Control Manager", 4, 7036, 0},
          {"odd", "App", 7, 1, 0}};
}

// The parameters after the log name filter on message, severity, source and event id, followed by
// maxlines. Severity and source match without regard to case. A record that a filter drops still
// counts as progress: "died" sends one value, yet lastlogsize ends at 4.
TEST_F(ActiveLoopTest, EventlogFiltersAndProgress) {
  struct CASE {
    std::string key;
    bool levels;
    VALUES sent;
    uint64_t lastlogsize;
    // Three copies make twelve records, more than the examination budget of the case that uses
    // them. With maxlines 1 the pass stops after 4 records although none matched; with just four
    // records that could not be told from reaching the end.
    int copies = 1;  // of the four events
  } cases[] = {
      {"eventlog[System]", true, {"e=disk full", "e=service died", "e=started", "e=odd"}, 4},
      {"eventlog[System,,\"Warning|Error\"]", true, {"e=disk full", "e=service died"}, 4},
      {"eventlog[System,,\"warning|ERROR\"]", true, {"e=disk full", "e=service died"}, 4},
      {"eventlog[System,died,,\"service control manager\"]", true, {"e=service died"}, 4},
      {"eventlog[System,,,,^70]", true, {"e=service died", "e=started"}, 4},
      {"eventlog[System,,,,^1$]", true, {"e=odd"}, 4},
      // Classic event types: 3 and 7 have no name, 2 is "Warning", 4 "Information".
      {"eventlog[System,,Warning]", false, {"e=service died"}, 4},
      // refresh 1 x maxlines 2: two values sent, at most eight records examined.
      {"eventlog[System,,,,,2]", true, {"e=disk full", "e=service died"}, 2},
      {"eventlog[System,nothing,,,,1]", true, {}, 4, 3},
  };
  active_readers().open_eventlog_reader = open_fake_eventlog;
  for (const CASE& c : cases) {
    free_active_metrics();
    agent_config.buffer_send = 3600;
    start();
    script = EVENTLOG_SCRIPT{};
    script.levels = c.levels;
    for (int i = 0; i < c.copies; i++) {
      for (const FAKE_EVENT& event : four_events()) script.events.push_back(event);
    }
    add_check(c.key, "e", 1, 0, 0);
    process_active_checks("127.0.0.1", 1);
    const ACTIVE_CHECK& e = active_check_list()[0];
    EXPECT_EQ(c.sent, held_values()) << c.key;
    EXPECT_EQ(c.lastlogsize, e.lastlogsize) << c.key;
    EXPECT_EQ(ACTIVE_STATUS_ACTIVE, e.status) << c.key;
    // open() belongs to the level-based interface; a reader of classic events is read without it.
    EXPECT_EQ(c.levels ? 1 : 0, script.opened) << c.key;
    EXPECT_EQ(script.opened, script.closed) << c.key;
  }
}

TEST_F(ActiveLoopTest, EventlogValueFields) {
  active_readers().open_eventlog_reader = open_fake_eventlog;
  agent_config.buffer_send = 3600;
  start();
  script = EVENTLOG_SCRIPT{};
  // Level 0 with keyword bit 52 is a failure audit, so the stored severity is 7 and not the raw
  // level.
  script.events = {{"audit", "Security", 0, 4625, uint64_t{1} << 52}};
  add_check("eventlog[Security,,,,,,skip]", "e", 1, 0, 0);
  process_active_checks("127.0.0.1", 1);
  ASSERT_EQ(1, value_buffer().count);
  const BUFFERED_VALUE& v = value_buffer().values[0];
  EXPECT_EQ("audit", v.value);
  EXPECT_EQ(std::optional<std::string>("Security"), v.source);
  EXPECT_EQ(7, v.severity);
  EXPECT_EQ(4625u, v.logeventid);
  EXPECT_EQ(1600000001, v.timestamp);
  EXPECT_EQ(1u, v.lastlogsize);
  EXPECT_EQ(1, v.persistent);
  // A new entry without progress skips the old records on its first read, and only then.
  EXPECT_EQ((std::vector<unsigned char>{1, 0}), script.skip_old_seen);
}

TEST_F(ActiveLoopTest, EventlogFailures) {
  struct CASE {
    const char* what;
    std::string key;
    // Runs after the script has been reset, so its change survives. The lambdas capture nothing
    // and can therefore be plain function pointers; `script` is reachable because it has namespace
    // scope.
    void (*setup)();
    bool supported;
    const char* logged;
  } cases[] = {
      {"eight parameters", "eventlog[a,,,,,,,x]", [] {}, false, nullptr},
      {"maxlines 0", "eventlog[a,,,,,0]", [] {}, false, nullptr},
      {"mode new", "eventlog[a,,,,,,new]", [] {}, false, nullptr},
      {"log cannot be opened", "eventlog[a]", [] { script.open_result = FAIL; }, false, nullptr},
      {"read fails", "eventlog[a]", [] { script.fail_read_at = 1; }, false, nullptr},
      {"function missing at once", "eventlog[a]",
       [] { script.open_result = EVENTLOG_MISSING_FUNCTION; }, false,
       "function EvtQuery was not found in wevtapi.dll"},
      {"function missing after a read", "eventlog[a]", [] { script.missing_read_at = 2; }, true,
       "failed to process eventlog"},
  };
  active_readers().open_eventlog_reader = open_fake_eventlog;
  for (const CASE& c : cases) {
    free_active_metrics();
    agent_config.buffer_send = 3600;
    start();
    script = EVENTLOG_SCRIPT{};
    script.events = four_events();
    c.setup();
    // Starting at 3 leaves one record to read. In the last case the first read delivers record 4
    // and the second finds the function missing, so there has been progress and the item stays
    // supported. When the failure comes before any record, the item becomes unsupported and
    // reports the 3 it started with.
    add_check(c.key, "e", 1, 3, 0);
    process_active_checks("127.0.0.1", 1);
    const ACTIVE_CHECK& e = active_check_list()[0];
    EXPECT_EQ(c.supported ? ACTIVE_STATUS_ACTIVE : ACTIVE_STATUS_NOTSUPPORTED, e.status) << c.what;
    if (!c.supported) {
      EXPECT_EQ(VALUES{"e=YVN_NOTSUPPORTED"}, held_values()) << c.what;
      EXPECT_EQ(3u, value_buffer().values[0].lastlogsize) << c.what;
    }
    if (c.logged) {
      EXPECT_NE(std::string::npos, log_text().find(c.logged)) << c.what;
    }
  }
  free_active_metrics();
  start();
  // Takes away the fake that the table needed, leaving no event log reader at all.
  active_readers() = ACTIVE_READERS{};
  add_check("eventlog[System]", "e", 1, 0, 0);
  process_active_checks("127.0.0.1", 1);
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status) << "no reader";
}

// Persistent values may fill only half of the buffer, here two of four slots, so the third record
// is refused. The pass then ends without moving nextcheck, and the ping item behind it does not
// run either.
TEST_F(ActiveLoopTest, FullBufferEndsThePassAndKeepsProgress) {
  active_readers().open_eventlog_reader = open_fake_eventlog;
  agent_config.buffer_size = 4;
  agent_config.buffer_send = 3600;
  start();
  script = EVENTLOG_SCRIPT{};
  script.events = four_events();
  add_check("eventlog[System]", "e", 1, 0, 0);
  add_check("agent.ping", "agent.ping", 1, 0, 0);
  // Connecting here fails at once, so no upload can empty the buffer during the pass.
  const unsigned short down = closed_port();
  process_active_checks("127.0.0.1", down);
  EXPECT_EQ((VALUES{"e=disk full", "e=service died"}), held_values());
  const ACTIVE_CHECK& e = active_check_list()[0];
  EXPECT_EQ(2u, e.lastlogsize) << "the refused record is read again later";
  EXPECT_EQ(0, e.nextcheck) << "the entry stays due";
  EXPECT_EQ(0, active_check_list()[1].nextcheck) << "the rest of the pass waits";
  EXPECT_EQ(script.opened, script.closed);
  EXPECT_EQ(ACTIVE_STATUS_ACTIVE, e.status);
}

// The idle wait of the loop under test: one second on the fake clock; the agent stops after
// `pauses_left` of them, and `on_pause` may change the world between seconds.
int pauses_left = 0;
// The number of the current second, 1 on the first wait. It has to be zeroed before each loop,
// because on_pause picks its moment by it.
int pauses_done = 0;
void (*on_pause)(int second) = nullptr;
// Ignores the requested wait and advances one second each time. The clock moves before on_pause
// runs, so the hook sees the new time. Once pauses_left is used up it clears agent_running and
// returns 0, which ends the loop; the test must set agent_running back to 1 before another loop
// can run.
int fake_pause(int) {
  fake_seconds += 1;
  pauses_done++;
  if (on_pause) on_pause(pauses_done);
  if (--pauses_left <= 0) agent_running = 0;
  return 1 == agent_running ? 1 : 0;
}

// Collects the clock of each value in the messages, as seconds after t0. The three tabs in the
// pattern limit it to the depth of the value entries, so a less indented "clock" of the message
// itself is passed over. The offset 11 is those three tabs plus the eight characters of "clock":
// with its quotes. A value sent twice would be listed twice.
std::vector<int> clocks_of(const std::vector<std::string>& messages, int t0) {
  std::vector<int> out;
  for (const std::string& m : messages) {
    for (size_t at = m.find("\t\t\t\"clock\":"); at != std::string::npos;
         at = m.find("\t\t\t\"clock\":", at + 1)) {
      out.push_back(std::stoi(m.substr(at + 11)) - t0);
    }
  }
  return out;
}

TEST_F(ActiveLoopTest, LoopSchedules) {
  // With a refresh of 100, the 125 seconds hold requests at 0 and 100. Without an answer the retry
  // comes every 60 seconds, so there are three, at 0, 60 and 120.
  struct CASE {
    const char* what;
    std::string answer;
    FAKE_REPLY reply;
    int seconds;
    size_t refreshes;
    std::vector<int> value_clocks;  // seconds after the start
  } cases[] = {
      {"a list, refreshed every RefreshActiveChecks",
       "{\"response\":\"success\",\"data\":[{\"key\":\"agent.ping\",\"delay\":10,"
       "\"lastlogsize\":0}]}",
       REPLY_ANSWER,
       125,
       2,
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}},
      {"an empty list", "{\"response\":\"success\",\"data\":[]}", REPLY_ANSWER, 125, 2, {}},
      {"a server that does not answer: retried every minute", "", REPLY_CLOSE, 125, 3, {}},
  };
  agent_config.refresh_active_checks = 100;
  agent_config.buffer_send = 5;
  agent_config.timeout = 5;
  for (const CASE& c : cases) {
    // A server per case, so that the counts of received messages start at zero.
    FAKE_SERVER server;
    server.set_answer(c.answer, c.reply);
    server.set_data_answer("{\"response\":\"success\"}");
    // Taken anew for each case, as the fake clock runs on from the case before.
    const int t0 = fake_seconds;
    pauses_left = c.seconds;
    pauses_done = 0;
    // Runs in the test's own thread and returns when fake_pause has stopped the agent.
    active_checks_loop(1, "127.0.0.1", server.port(), fake_pause);
    agent_running = 1;
    EXPECT_EQ(c.refreshes, server.received("active checks").size()) << c.what;
    EXPECT_EQ(c.value_clocks, clocks_of(server.received("agent data"), t0)) << c.what;
    EXPECT_TRUE(active_check_list().empty()) << "freed at the end";
  }
}

// The delay changes from 3600 to 1800 at second 30, but the agent learns of it at the refresh at
// 60. The value at 60 shows that a changed delay makes the item due right then, instead of 1800 or
// 3600 seconds after its last value.
TEST_F(ActiveLoopTest, NewDelayIsDueAtOnce) {
  agent_config.refresh_active_checks = 60;
  agent_config.buffer_send = 1;
  agent_config.timeout = 5;
  // on_pause is a plain function pointer, so its lambda cannot capture the server and reaches it
  // through this static. It points to a local object, which is why on_pause is cleared before the
  // test ends.
  static FAKE_SERVER* server_for_pause;
  FAKE_SERVER server;
  server_for_pause = &server;
  server.set_answer(
      "{\"response\":\"success\",\"data\":[{\"key\":\"agent.ping\",\"delay\":3600,"
      "\"lastlogsize\":0}]}");
  server.set_data_answer("{\"response\":\"success\"}");
  on_pause = [](int second) {
    if (second == 30) {
      server_for_pause->set_answer(
          "{\"response\":\"success\",\"data\":[{\"key\":\"agent.ping\",\"delay\":1800,"
          "\"lastlogsize\":0}]}");
    }
  };
  const int t0 = fake_seconds;
  pauses_left = 70;
  pauses_done = 0;
  active_checks_loop(1, "127.0.0.1", server.port(), fake_pause);
  on_pause = nullptr;
  agent_running = 1;
  EXPECT_EQ((std::vector<int>{0, 60}), clocks_of(server.received("agent data"), t0));
}

TEST_F(ActiveLoopTest, ClockSetBackDoesNotStopTheChecks) {
  agent_config.refresh_active_checks = 100;
  agent_config.buffer_send = 5;
  agent_config.timeout = 5;
  FAKE_SERVER server;
  server.set_answer(
      "{\"response\":\"success\",\"data\":[{\"key\":\"agent.ping\",\"delay\":10,"
      "\"lastlogsize\":0}]}");
  server.set_data_answer("{\"response\":\"success\"}");
  // At second 25 the wall clock is set back an hour (a time-server correction).
  on_pause = [](int second) {
    if (second == 25) {
      // Both have to move by the same amount. The steady clock is the difference of the two, so at
      // second 25 it still reads 25 past the start while the wall clock drops by 3600.
      fake_seconds -= 3600;
      fake_wall_steps -= 3600;
    }
  };
  const int t0 = fake_seconds;
  pauses_left = 125;
  pauses_done = 0;
  active_checks_loop(1, "127.0.0.1", server.port(), fake_pause);
  on_pause = nullptr;
  agent_running = 1;
  // Every ten seconds of steady time a value, each stamped with the wall clock of its moment;
  // the list is still refreshed every 100 seconds.
  EXPECT_EQ((std::vector<int>{0, 10, 20, 30 - 3600, 40 - 3600, 50 - 3600, 60 - 3600, 70 - 3600,
                              80 - 3600, 90 - 3600, 100 - 3600, 110 - 3600, 120 - 3600}),
            clocks_of(server.received("agent data"), t0));
  EXPECT_EQ(2u, server.received("active checks").size());
}

TEST_F(ActiveLoopTest, HalfFullOfPersistentValuesNoChecksRun) {
  active_readers().process_logrt = fake_process_logrt;
  // Each reader call fills exactly the two slots that persistent values may take.
  log_values_per_call = 2;
  log_calls.clear();
  agent_config.buffer_size = 4;
  agent_config.buffer_send = 1;
  agent_config.timeout = 5;
  agent_config.refresh_active_checks = 600;
  static FAKE_SERVER* server_for_pause;
  FAKE_SERVER server;
  server_for_pause = &server;
  server.set_answer(
      "{\"response\":\"success\",\"data\":[{\"key\":\"log[/a]\",\"delay\":1,\"lastlogsize\":0}]}");
  // Closing without an answer makes each upload fail, so the values stay in the buffer and keep it
  // blocked.
  server.set_data_answer("", REPLY_CLOSE);
  static size_t calls_while_blocked;
  on_pause = [](int second) {
    if (second == 5) {
      // Noted before uploads are allowed to succeed, so it counts only the reader calls made while
      // the buffer was blocked.
      calls_while_blocked = log_calls.size();
      server_for_pause->set_data_answer("{\"response\":\"success\"}");
    }
  };
  pauses_left = 8;
  pauses_done = 0;
  active_checks_loop(1, "127.0.0.1", server.port(), fake_pause);
  on_pause = nullptr;
  agent_running = 1;
  // Shared with the other tests, whose reader calls are expected to produce no lines.
  log_values_per_call = 0;
  EXPECT_EQ(1u, calls_while_blocked) << "two persistent values fill half of four slots";
  EXPECT_GT(log_calls.size(), 1u) << "checks run again once the values are uploaded";
  const std::vector<std::string> uploads = server.received("agent data");
  ASSERT_FALSE(uploads.empty());
  // Every failed attempt carried the same two lines, and so did the first good one; the lines
  // read after it come next.
  ASSERT_GE(uploads.size(), 6u);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(VALUES({"log[/a]=line10", "log[/a]=line20"}), message_values(uploads[i])) << i;
  }
  EXPECT_EQ(VALUES({"log[/a]=line30", "log[/a]=line40"}), message_values(uploads[5]));
}

}  // namespace
