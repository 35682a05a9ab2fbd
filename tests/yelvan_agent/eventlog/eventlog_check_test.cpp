// eventlog[] checks run by the processing loop through the real readers over the in-memory event
// log: values with their fields, progress across checks, a full buffer, filters that cannot work.
#include <memory>
#include <string>
#include <vector>

#include "../active/active_test_util.h"
#include "fakes/fake_eventlog.h"
#include "yelvan_agent/eventlog/eventlog_api.h"

namespace {

// Runs eventlog[] items through process_active_checks(), which gets its reader from the
// open_eventlog_reader hook that the fixture points at open_fake_reader(). That hook is a plain
// function, so current_system and current_levels carry the test's log and choice of reader into
// it. A test fills the system, adds a check, calls run_checks() and then compares the value
// buffer, the check's progress and status, and the agent's log. Progress lives in the active check
// and records in the fake, so several runs in a row behave like successive checks of one item.
FAKE_EVENTLOGS* current_system = nullptr;
// True gives the newer reader, false the classic one. SetUp() puts it back to true, so a test's
// choice does not reach the next test.
bool current_levels = true;

// Makes a new reader at each call but over the same system, so records, injected errors and call
// counts last from one check to the next. current_system must be set before.
std::unique_ptr<EVENTLOG_READER> open_fake_reader() {
  if (current_levels) return make_eventlog6_reader(current_system->evt_api());
  return make_classic_eventlog_reader(current_system->classic_api());
}

class EventlogCheckTest : public ACTIVE_TEST {
 protected:
  void SetUp() override {
    ACTIVE_TEST::SetUp();
    current_system = &system;
    current_levels = true;
    active_readers().open_eventlog_reader = open_fake_reader;
    // The tests rely on values staying in the buffer from one check to the next. The setting is
    // made before start(), which sets up the buffer.
    agent_config.buffer_send = 3600;
    start();
  }
  void TearDown() override {
    // system is a member of the fixture, so the pointer must not outlive this test.
    current_system = nullptr;
    ACTIVE_TEST::TearDown();
  }
  // Records of "App" with the given ids and messages "e<id>", level 4.
  void ids(std::initializer_list<uint64_t> list) {
    system.publishers["P"][1] = "e%1";
    for (uint64_t id : list) {
      system.add("App", {.id = id, .source = "P", .event_id = 1, .strings = {std::to_string(id)}});
    }
  }
  void run_checks() {
    // Makes every check due at once, so that two runs in a row both read without waiting for the
    // delay of the item.
    for (ACTIVE_CHECK& c : active_check_list()) c.nextcheck = 0;
    process_active_checks("127.0.0.1", 1);
  }

  FAKE_EVENTLOGS system;
};

TEST_F(EventlogCheckTest, ValuesAndProgressAcrossChecks) {
  ids({10, 11, 15});
  add_check("eventlog[App]", "e", 1, 0, 0);
  run_checks();
  EXPECT_EQ((std::vector<std::string>{"e=e10", "e=e11", "e=e15"}), held_values());
  // A reference, so the comparisons further down see the progress made by the later checks.
  const ACTIVE_CHECK& c = active_check_list()[0];
  EXPECT_EQ(15u, c.lastlogsize);
  // Each buffered value carries the progress of its own record: the third one has 15, the id of
  // "e15".
  EXPECT_EQ(15u, value_buffer().values[2].lastlogsize);
  EXPECT_EQ(1, value_buffer().values[2].severity) << "level 4: Information";
  EXPECT_EQ(std::optional<std::string>("P"), value_buffer().values[2].source);
  EXPECT_EQ(1u, value_buffer().values[2].logeventid);

  run_checks();
  run_checks();
  EXPECT_EQ(3, value_buffer().count) << "nothing is sent twice";
  ids({16});
  run_checks();
  EXPECT_EQ("e=e16", held_values().back());
  EXPECT_EQ(16u, c.lastlogsize);
  EXPECT_EQ(0, system.open_handles);
}

TEST_F(EventlogCheckTest, SkipStartsAfterTheNewestRecord) {
  ids({1, 2, 3, 7});
  add_check("eventlog[App,,,,,,skip]", "e", 1, 0, 0);
  run_checks();
  // The second check would bring up e7 if the skip had stopped at 4, the number of records,
  // instead of at id 7.
  run_checks();
  EXPECT_EQ(std::vector<std::string>{}, held_values()) << "ids with gaps: none of them is new";
  const ACTIVE_CHECK& c = active_check_list()[0];
  EXPECT_EQ(7u, c.lastlogsize);
  // The key still says skip, but with a progress of 7 the skip is over and record 8 has to be
  // reported.
  ids({8});
  run_checks();
  EXPECT_EQ(std::vector<std::string>{"e=e8"}, held_values());
  EXPECT_EQ(0, system.open_handles);
}

TEST_F(EventlogCheckTest, ClassicReaderThroughTheCheck) {
  current_levels = false;
  system.sources["System\\Disk"] = {"C:\\disk.dll", std::nullopt};
  // The message is stored under the full identifier 0xC0000033, while the value reports only its
  // low 16 bits, 0x33.
  system.files["C:\\disk.dll"].messages[0xC0000033] = "disk %1 failed";
  system.add("System",
             {.source = "Disk", .event_id = 0xC0000033, .severity = 1, .strings = {"D:"}});
  system.add("System", {.source = "Disk", .event_id = 0x40000034, .severity = 2});
  add_check("eventlog[System,,Error]", "e", 1, 0, 0);
  run_checks();
  ASSERT_EQ((std::vector<std::string>{"e=disk D: failed"}), held_values());
  // The classic type 1 is reported as 4, whereas level 4 of the newer reader is reported as 1: the
  // two scales are converted separately.
  EXPECT_EQ(4, value_buffer().values[0].severity);
  EXPECT_EQ(0x33u, value_buffer().values[0].logeventid);
  EXPECT_EQ(2u, active_check_list()[0].lastlogsize) << "the filtered record counts as read";
}

TEST_F(EventlogCheckTest, ClassicUnreadableRecordsArePassedOverWithOneWarningPerCheck) {
  current_levels = false;
  system.sources["App\\P"] = {"C:\\m.dll", std::nullopt};
  system.files["C:\\m.dll"].messages[1] = "e%1";
  for (int i = 1; i <= 7; i++) {
    system.add("App", {.source = "P", .event_id = 1, .strings = {std::to_string(i)}});
  }
  // A damaged file: 2, 4 and 6 cannot be read (ERROR_EVENTLOG_FILE_CORRUPT), 7 is not there yet.
  system.logs["App"].records.pop_back();
  for (uint32_t n : {2u, 4u, 6u}) system.read_errors[n] = 1500;
  add_check("eventlog[App]", "e", 1, 0, 0);
  set_log_level(LOG_LEVEL_WARNING);
  const std::string warning = "unreadable record(s) of eventlog 'App'";
  run_checks();
  EXPECT_EQ((std::vector<std::string>{"e=e1", "e=e3", "e=e5"}), held_values());
  const ACTIVE_CHECK& c = active_check_list()[0];
  EXPECT_EQ(ACTIVE_STATUS_ACTIVE, c.status);
  // 2 and 4 are passed because a readable record follows them. Nothing readable follows 6, so the
  // progress stays at 5 and each check tries 6 again, until record 7 arrives and takes the
  // progress past it.
  EXPECT_EQ(5u, c.lastlogsize);
  EXPECT_EQ(1u, count_of(log_text(), warning)) << log_text();

  run_checks();
  EXPECT_EQ(ACTIVE_STATUS_ACTIVE, c.status) << "nothing newer yet: still supported";
  EXPECT_EQ(5u, c.lastlogsize);
  EXPECT_EQ(2u, count_of(log_text(), warning));

  system.add("App", {.source = "P", .event_id = 1, .strings = {"7"}});
  run_checks();
  EXPECT_EQ("e=e7", held_values().back());
  EXPECT_EQ(7u, c.lastlogsize);
  EXPECT_EQ(0, system.open_handles);
}

TEST_F(EventlogCheckTest, FullBufferReadsTheSameRecordsAgain) {
  free_active_metrics();
  // The new size takes effect only when start() sets up the buffer again, hence the order of
  // freeing, changing and starting.
  agent_config.buffer_size = 4;
  start();
  ids({1, 2, 3, 4});
  add_check("eventlog[App]", "e", 1, 0, 0);
  // Nothing listens on this port, so the values cannot be sent and the buffer stays full.
  const unsigned short down = closed_port();
  active_check_list()[0].nextcheck = 0;
  process_active_checks("127.0.0.1", down);
  EXPECT_EQ((std::vector<std::string>{"e=e1", "e=e2"}), held_values());
  // A buffer of 4 takes two of these log values and refuses the third. The progress must stop at
  // 2: if it moved on with the refused record, e3 would be lost.
  EXPECT_EQ(2u, active_check_list()[0].lastlogsize);
  EXPECT_EQ(0, system.open_handles);

  // Once the buffer has been emptied, reading goes on with the record that was refused.
  free_value_buffer();
  init_value_buffer();
  // nextcheck is not set back to 0 here, so the check has to be still due after the refused
  // record.
  process_active_checks("127.0.0.1", down);
  EXPECT_EQ((std::vector<std::string>{"e=e3", "e=e4"}), held_values());
  EXPECT_EQ(4u, active_check_list()[0].lastlogsize);
}

TEST_F(EventlogCheckTest, FiltersThatCannotWork) {
  // The faulty expression sits in a different parameter from row to row, so each of these filters
  // has to be checked before reading, not just the one for the message.
  struct CASE {
    std::string key;
    bool supported;
  } cases[] = {
      {"eventlog[App,\"(unclosed\"]", false}, {"eventlog[App,,\"[z-a]\"]", false},
      {"eventlog[App,,,@nosuch]", false},     {"eventlog[App,,,,@broken]", false},
      {"eventlog[App,@odd]", false},          {"eventlog[App,@errors]", true},
      {"eventlog[App,,,,\"^1$\"]", true},
  };
  for (const CASE& c : cases) {
    free_active_metrics();
    start();
    global_regexp_add(&active_regexps(), "errors", "fail", EXPRESSION_SUBSTRING, '\0', 0);
    global_regexp_add(&active_regexps(), "broken", "(x", EXPRESSION_MATCH, '\0', 1);
    global_regexp_add(&active_regexps(), "odd", "x", 9, '\0', 1);
    system = FAKE_EVENTLOGS{};
    ids({1, 2, 3, 4});
    // The check starts at 2 of 4 records, which tells an untouched progress (2) from a finished
    // one (4) and from a restart.
    add_check(c.key, "e", 1, 2, 0);
    run_checks();
    const ACTIVE_CHECK& e = active_check_list()[0];
    if (c.supported) {
      EXPECT_EQ(ACTIVE_STATUS_ACTIVE, e.status) << c.key;
      EXPECT_EQ(4u, e.lastlogsize) << c.key;
    } else {
      EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, e.status) << c.key;
      EXPECT_EQ(2u, e.lastlogsize) << c.key << ": the records stay unread";
      EXPECT_EQ(0, system.calls["EvtNext"]) << c.key;
      EXPECT_EQ(std::vector<std::string>{"e=YVN_NOTSUPPORTED"}, held_values()) << c.key;
    }
  }
}

TEST_F(EventlogCheckTest, FailingResultSetEndsTheCheckWithOneWarning) {
  free_active_metrics();
  // 500 values must fit even if log values get only half of the buffer, 512 places, so that the
  // failing result set and not a full buffer ends the check.
  agent_config.buffer_size = 1024;
  start();
  // The event log service goes away after two events of 500 (RPC_S_SERVER_UNAVAILABLE).
  for (uint64_t id = 1; id <= 500; id++) ids({id});
  system.result_set_errors[3] = 1722;
  // The limit of 1000 lines lies above the 500 events, so it does not end the check either.
  add_check("eventlog[App,,,,,1000]", "e", 1, 0, 0);
  run_checks();
  EXPECT_EQ((std::vector<std::string>{"e=e1", "e=e2"}), held_values());
  const ACTIVE_CHECK& c = active_check_list()[0];
  EXPECT_EQ(2u, c.lastlogsize);
  EXPECT_EQ(ACTIVE_STATUS_ACTIVE, c.status) << "the next check tries again";
  EXPECT_EQ(1u, count_of(log_text(), "EvtNext failed: "));
  run_checks();
  EXPECT_EQ(2u, count_of(log_text(), "EvtNext failed: ")) << "one more for the second check";

  // Back again: the check reads on from where it stopped, each event once.
  system.result_set_errors.clear();
  run_checks();
  ASSERT_EQ(500, value_buffer().count);
  // e3 directly after e2, together with the total of 500, shows that no event was lost or sent
  // twice.
  EXPECT_EQ("e=e3", held_values()[2]);
  EXPECT_EQ(500u, c.lastlogsize);
  EXPECT_EQ(0, system.open_handles);
}

TEST_F(EventlogCheckTest, MissingFunctionMakesTheItemNotSupported) {
  ids({1, 2});
  system.missing_functions = {"EvtQuery"};
  add_check("eventlog[App]", "e", 1, 0, 0);
  run_checks();
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status);
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("function EvtQuery was not found in wevtapi.dll"));
  EXPECT_NE(std::string::npos, log.find("failed to process eventlog"));
  EXPECT_EQ(0, system.open_handles);
}

}  // namespace
