// Tests of the list of active checks: the request, answers good and bad, add_check's rules for
// progress and schedule, and the exchange with a server on 127.0.0.1.
#include <string>
#include <vector>

#include "active_test_util.h"
#include "yvnjson/json.h"

namespace {

// The builder's layout of a flat object: one pair per line, tab-indented.
std::string flat_object(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // No pairs give "{}". The pair port and 10055 gives a line break, a tab and "port":10055 without
  // quotes around the number, because the second text is copied as it stands; a JSON string has to
  // come through quoted().
  std::string text = "{";
  for (size_t i = 0; i < pairs.size(); i++) {
    text += i == 0 ? "\n\t" : ",\n\t";
    text += "\"" + pairs[i].first + "\":" + pairs[i].second;
  }
  return text + "}";
}

// Adds the quotes and escapes nothing, so text with special characters must be passed in already
// escaped, as the first metadata case does.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// One entry of the list as the tests compare it.
struct ENTRY {
  std::string key;
  // Identifies the entry: add_check finds an existing entry by this field, not by key. It equals
  // key when the answer gives no key_orig or an empty one.
  std::string key_orig;
  // Comes from the "delay" field of the answer.
  int refresh;
  uint64_t lastlogsize;
  int mtime;
  // 0 for an entry in use, 1 for one that the last answer did not name.
  int status;
};

// Copies only the fields that an answer sets or confirms. The schedule and the log reading state
// are left out here and checked in AddCheckKeepsProgressAndSchedule.
std::vector<ENTRY> entries() {
  std::vector<ENTRY> out;
  for (const ACTIVE_CHECK& c : active_check_list()) {
    out.push_back({c.key, c.key_orig, c.refresh, c.lastlogsize, c.mtime, c.status});
  }
  return out;
}

// EXPECT_EQ on two vectors of entries needs this operator. A field added to ENTRY has to be added
// here as well, or a difference in it goes unnoticed.
bool operator==(const ENTRY& a, const ENTRY& b) {
  return a.key == b.key && a.key_orig == b.key_orig && a.refresh == b.refresh &&
         a.lastlogsize == b.lastlogsize && a.mtime == b.mtime && a.status == b.status;
}

// GoogleTest finds this operator through the namespace of ENTRY and prints entries with it when a
// comparison fails; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const ENTRY& e) {
  return os << "{" << e.key << "|" << e.key_orig << "|" << e.refresh << "|" << e.lastlogsize << "|"
            << e.mtime << "|" << e.status << "}";
}

class ActiveChecksTest : public ACTIVE_TEST {};

TEST_F(ActiveChecksTest, RequestFields) {
  // Longer than the limit of 255, which counts characters and not bytes. In the case cut by
  // characters, 254 letters and two two-byte characters make 258 bytes but 256 characters; the
  // first 255 stay, which are 256 bytes, and no character is split.
  const std::string long_value(300, 'm');
  struct CASE {
    const char* what;
    // Runs after the settings were reset, so it sets only what its case needs.
    void (*configure)();
    std::string answer;  // of test.answer
    // Pairs expected after "request" and "host", in the order in which the request has them.
    std::vector<std::pair<std::string, std::string>> extra;
    const char* warning;  // expected in the log, or nullptr
  } cases[] = {
      {"nothing else", [] {}, "", {}, nullptr},
      {"metadata",
       [] { agent_config.host_metadata = "Linux \"db\""; },
       "",
       {{"host_metadata", quoted("Linux \\\"db\\\"")}},
       nullptr},
      {"metadata wins over the item",
       [] {
         // Both settings are given and the fixed text is used. The item would answer "from item",
         // so the wrong choice would show in the request.
         agent_config.host_metadata = "given";
         agent_config.host_metadata_item = "test.answer";
       },
       "from item",
       {{"host_metadata", quoted("given")}},
       nullptr},
      {"metadata item",
       [] { agent_config.host_metadata_item = "test.answer"; },
       "web \xc3\xa9",
       {{"host_metadata", quoted("web \xc3\xa9")}},
       nullptr},
      {"metadata item cut",
       [] { agent_config.host_metadata_item = "test.answer"; },
       long_value,
       {{"host_metadata", quoted(std::string(255, 'm'))}},
       "the returned value of \"test.answer\" item specified by \"HostMetadataItem\" "
       "configuration parameter is too long, using first 255 characters"},
      {"metadata item cut by characters",
       [] { agent_config.host_metadata_item = "test.answer"; },
       std::string(254, 'a') + "\xc3\xa9\xc3\xa9",
       {{"host_metadata", quoted(std::string(254, 'a') + "\xc3\xa9")}},
       "is too long, using first 255 characters"},
      {"metadata item not UTF-8",
       [] { agent_config.host_metadata_item = "test.answer"; },
       "bad \xff",
       {},
       "cannot get host metadata using \"test.answer\" item specified by \"HostMetadataItem\" "
       "configuration parameter: returned value is not an UTF-8 string"},
      {"metadata item fails",
       [] { agent_config.host_metadata_item = "test.fail"; },
       "",
       {},
       "cannot get host metadata using \"test.fail\" item specified by \"HostMetadataItem\" "
       "configuration parameter"},
      {"first listening address",
       [] { agent_config.listen_ip = "10.0.0.1,10.0.0.2"; },
       "",
       {{"ip", quoted("10.0.0.1")}},
       nullptr},
      {"default port", [] { agent_config.listen_port = 10050; }, "", {}, nullptr},
      {"other port", [] { agent_config.listen_port = 10055; }, "", {{"port", "10055"}}, nullptr},
  };
  for (const CASE& c : cases) {
    // agent_config is shared by the cases. Without this reset the fixed metadata of one case would
    // win over the item in each later one.
    agent_config.host_metadata.reset();
    agent_config.host_metadata_item.reset();
    agent_config.listen_ip.reset();
    agent_config.listen_port = 10050;
    c.configure();
    test_metric_answer = c.answer;
    std::vector<std::pair<std::string, std::string>> pairs = {{"request", quoted("active checks")},
                                                              {"host", quoted("test-host")}};
    pairs.insert(pairs.end(), c.extra.begin(), c.extra.end());
    // The log runs on through the cases and two of them expect the same "too long" text, so
    // finding it proves nothing: the number of matches has to grow by one. Where no warning is
    // expected, a placeholder is counted and the number is not used.
    const size_t warnings_before = count_of(log_text(), c.warning ? c.warning : "\x01");
    // An item that fails or returns text that is not UTF-8 costs only the host_metadata field; the
    // request is still built.
    EXPECT_EQ(flat_object(pairs), build_active_checks_request()) << c.what;
    if (c.warning) {
      EXPECT_EQ(warnings_before + 1, count_of(log_text(), c.warning)) << c.what;
    }
  }
}

// Each case starts from a list holding one active entry "old" and one global regexp.
struct ANSWER_CASE {
  const char* what;
  std::string answer;
  // FAIL does not mean that the list was left alone: entries read before the error stay in it.
  int result;
  // The whole list afterwards, in order. The entry "old" comes first, because an answer disables
  // entries it does not name but does not remove them.
  std::vector<ENTRY> list;
  size_t regexps;  // global regexps afterwards
  // Texts that must appear in what the case adds to the log. An empty list means that the log is
  // not checked, not that it has to be silent.
  std::vector<std::string> log;
};

// The state of "old" after each of the answers, since none of them names it. Even an answer that
// cannot be parsed leaves it disabled.
const ENTRY OLD_DISABLED{"old", "old", 60, 0, 0, 1};

// Both arguments go in as raw JSON, so data can be damaged on purpose, and rest has to bring its
// own leading comma.
std::string answer_with(const std::string& data, const std::string& rest = "") {
  return "{\"response\":\"success\",\"data\":" + data + rest + "}";
}

TEST_F(ActiveChecksTest, AnswersAndTheirReasons) {
  const std::string cannot_parse = "cannot parse list of active checks: ";
  const std::string tag = "cannot retrieve value of tag ";
  // Left open, the 100000 brackets make the answer invalid. Closed by as many, they are valid JSON
  // but no text for "key", so only that element is skipped. Reading with one recursive call per
  // level could exhaust the stack in both cases.
  const std::string deep(100000, '[');
  // A key of 2048 characters is refused and its element skipped, whereas an overlong reason for a
  // refusal is cut to 2047 characters and still logged.
  const std::string long_key(2048, 'k');
  // The outcomes differ in how far an answer gets. A refusal or an unusable answer returns FAIL
  // and keeps the regexps. An element with a bad required field is skipped with a log message, and
  // the call still returns SUCCEED. An element that is no object ends the reading: earlier
  // elements stay and the regexps are not reached. Once "data" has been read to its end, the
  // former regexps are cleared, whether "regexp" is absent, empty or, as with the value 7, not an
  // array, which returns FAIL.
  const ANSWER_CASE cases[] = {
      {"two checks and regexps",
       answer_with("[{\"key\":\"agent.ping\",\"delay\":30,\"lastlogsize\":0,\"mtime\":0},"
                   "{\"key\":\"log[/a.log]\",\"key_orig\":\"log[{$A}]\",\"delay\":\"5\","
                   "\"lastlogsize\":\"18446744073709551615\",\"mtime\":\"-3\"}]",
                   ",\"regexp\":[{\"name\":\"r\",\"expression\":\"e\",\"expression_type\":1,"
                   "\"exp_delimiter\":\",\",\"case_sensitive\":0},{\"name\":\"\",\"expression\":"
                   "\"x\",\"expression_type\":\"3\",\"exp_delimiter\":\"\",\"case_sensitive\":1}]"),
       SUCCEED,
       {OLD_DISABLED,
        {"agent.ping", "agent.ping", 30, 0, 0, 0},
        {"log[/a.log]", "log[{$A}]", 5, UINT64_MAX, -3, 0}},
       2,
       {}},
      {"empty data clears the regexps", answer_with("[]"), SUCCEED, {OLD_DISABLED}, 0, {}},
      {"blanks only between the brackets", answer_with("[ \n ]"), SUCCEED, {OLD_DISABLED}, 0, {}},
      {"refusal with a reason",
       "{\"response\":\"failed\",\"info\":\"host [test-host] not found\"}",
       FAIL,
       {OLD_DISABLED},
       1,
       {"no active checks on server [127.0.0.1:10051]: host [test-host] not found"}},
      {"refusal with a long reason, cut",
       "{\"response\":\"failed\",\"info\":\"" + std::string(3000, 'i') + "\"}",
       FAIL,
       {OLD_DISABLED},
       1,
       {"no active checks on server [127.0.0.1:10051]: " + std::string(2047, 'i') + "\n"}},
      {"data before the response",
       "{\"data\":[{\"key\":\"a\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}],"
       "\"response\":\"success\"}",
       SUCCEED,
       {OLD_DISABLED, {"a", "a", 1, 0, 0, 0}},
       0,
       {}},
      {"a refusal with data, data first or last",
       "{\"data\":[{\"key\":\"a\",\"delay\":1,\"lastlogsize\":0}],\"response\":\"failed\","
       "\"data\":[{\"key\":\"b\",\"delay\":1,\"lastlogsize\":0}]}",
       FAIL,
       {OLD_DISABLED},
       1,
       {"no active checks on server"}},
      {"the first response and the first data count",
       "{\"response\":\"success\",\"response\":\"failed\",\"data\":[{\"key\":\"a\","
       "\"delay\":1,\"lastlogsize\":0,\"mtime\":0}],\"data\":[{\"key\":\"b\",\"delay\":1,"
       "\"lastlogsize\":0,\"mtime\":0}]}",
       SUCCEED,
       {OLD_DISABLED, {"a", "a", 1, 0, 0, 0}},
       0,
       {}},
      {"refusal without a reason",
       "{\"response\":\"failed\"}",
       FAIL,
       {OLD_DISABLED},
       1,
       {"no active checks on server"}},
      {"not JSON",
       "<html>",
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "cannot parse as a valid JSON object"}},
      {"empty", "", FAIL, {OLD_DISABLED}, 1, {cannot_parse + "empty answer"}},
      {"truncated",
       "{\"response\":\"success\",\"data\":[{\"key\":\"a\"",
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "cannot parse as a valid JSON object"}},
      {"deep nesting",
       answer_with(deep),
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "cannot parse as a valid JSON object"}},
      {"no response",
       "{\"data\":[]}",
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "Can't find pair with name \"response\""}},
      {"response not a text",
       "{\"response\":{},\"data\":[]}",
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "Invalid value of \"response\""}},
      {"no data",
       "{\"response\":\"success\"}",
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "Can't find pair with name \"data\""}},
      {"data a text",
       answer_with("\"[]\""),
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "\"data\" is not an array"}},
      {"data an object",
       answer_with("{\"key\":\"a\"}"),
       FAIL,
       {OLD_DISABLED},
       1,
       {cannot_parse + "\"data\" is not an array"}},
      {"element not an object: earlier ones stay, regexps untouched",
       answer_with("[{\"key\":\"a\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0},5]",
                   ",\"regexp\":[]"),
       FAIL,
       {OLD_DISABLED, {"a", "a", 1, 0, 0, 0}},
       1,
       {cannot_parse + "array element is not an object \"5]"}},
      {"regexp not an array",
       answer_with("[]", ",\"regexp\":7"),
       FAIL,
       {OLD_DISABLED},
       0,
       {cannot_parse + "\"regexp\" is not an array"}},
      {"bad elements are skipped",
       answer_with("[{\"delay\":1,\"lastlogsize\":0},"
                   "{\"key\":\"\",\"delay\":1,\"lastlogsize\":0},"
                   "{\"key\":{},\"delay\":1,\"lastlogsize\":0},"
                   "{\"key\":\"" +
                   long_key +
                   "\",\"delay\":1,\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"delay\":\"\",\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"delay\":0,\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"delay\":\"-5\",\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"delay\":true,\"lastlogsize\":0},"
                   "{\"key\":\"a\",\"delay\":1},"
                   "{\"key\":\"a\",\"delay\":1,\"lastlogsize\":-1},"
                   "{\"key\":\"a\",\"delay\":1,\"lastlogsize\":\"abc\"},"
                   "{\"key\":\"a\",\"delay\":1,\"lastlogsize\":18446744073709551616},"
                   "{\"key\":\"a\",\"delay\":1,\"lastlogsize\":[]}]"),
       SUCCEED,
       {OLD_DISABLED},
       0,
       {tag + "\"key\"", tag + "\"delay\"", tag + "\"lastlogsize\""}},
      {"loose values",
       answer_with("[{\"key\":5,\"key_orig\":\"\",\"delay\":\" 7s\",\"lastlogsize\":\"0\","
                   "\"mtime\":\"\"},{\"key\":\"n\",\"delay\":1,\"lastlogsize\":null}]"),
       SUCCEED,
       {OLD_DISABLED, {"5", "5", 7, 0, 0, 0}},
       0,
       {tag + "\"mtime\"", tag + "\"lastlogsize\""}},
      {"deep but valid",
       answer_with("[{\"key\":" + deep + std::string(deep.size(), ']') +
                   ",\"delay\":1,\"lastlogsize\":0}]"),
       SUCCEED,
       {OLD_DISABLED},
       0,
       {tag + "\"key\""}},
      {"without mtime, and the first of duplicated fields",
       answer_with("[{\"key\":\"b\",\"key\":\"c\",\"delay\":99999999999,\"lastlogsize\":1}]"),
       SUCCEED,
       {OLD_DISABLED, {"b", "b", 2147483647, 1, 0, 0}},
       0,
       {tag + "\"mtime\""}},
      {"the same key_orig twice",
       answer_with("[{\"key\":\"a\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0},"
                   "{\"key\":\"a\",\"delay\":2,\"lastlogsize\":0,\"mtime\":0}]"),
       SUCCEED,
       {OLD_DISABLED, {"a", "a", 2, 0, 0, 0}},
       0,
       {}},
      {"bad regexps are skipped",
       answer_with("[]",
                   ",\"regexp\":[{\"expression\":\"e\",\"expression_type\":1,"
                   "\"exp_delimiter\":\"\",\"case_sensitive\":0},"
                   "{\"name\":\"n\",\"expression\":\"\",\"expression_type\":1,"
                   "\"exp_delimiter\":\"\",\"case_sensitive\":0},"
                   "{\"name\":\"n\",\"expression\":\"e\",\"exp_delimiter\":\"\","
                   "\"case_sensitive\":0},"
                   "{\"name\":\"n\",\"expression\":\"e\",\"expression_type\":1,"
                   "\"case_sensitive\":0},"
                   "{\"name\":\"n\",\"expression\":\"e\",\"expression_type\":1,"
                   "\"exp_delimiter\":\"\"}]"),
       SUCCEED,
       {OLD_DISABLED},
       0,
       {tag + "\"name\"", tag + "\"expression\"", tag + "\"expression_type\"",
        tag + "\"exp_delimiter\"", tag + "\"case_sensitive\""}},
  };
  for (const ANSWER_CASE& c : cases) {
    free_active_metrics();
    start();
    // Put in again for each case, because every answer disables it.
    add_check("old", "old", 60, 0, 0);
    // Its name is used by no answer, so a count of 1 afterwards means kept and 0 means cleared.
    // The answer with two regexps ends at 2, not 3: new ones replace the former set.
    global_regexp_add(&active_regexps(), "kept", "k", 0, '\0', 1);
    // Many cases share a message and the log is not emptied between them, so only the text added
    // after this point is searched.
    const std::string before = log_text();
    EXPECT_EQ(c.result, parse_list_of_checks(c.answer.c_str(), "127.0.0.1", 10051)) << c.what;
    // The list also shows how numbers are read. A delay of " 7s" gives 7, and 99999999999 is held
    // to 2147483647, the largest int. A lastlogsize of 18446744073709551616, one above the largest
    // uint64_t, is refused and its element skipped. An absent or empty mtime only logs a message
    // and counts as 0.
    EXPECT_EQ(c.list, entries()) << c.what;
    EXPECT_EQ(c.regexps, active_regexps().size()) << c.what;
    const std::string logged = log_text().substr(before.size());
    for (const std::string& message : c.log) {
      EXPECT_NE(std::string::npos, logged.find(message)) << c.what << ": " << message << "\n"
                                                         << logged;
    }
  }
}

TEST_F(ActiveChecksTest, RegexpFieldsReachTheList) {
  start();
  const std::string answer = answer_with(
      "[]",
      ",\"regexp\":[{\"name\":\"errors\",\"expression\":\"a;b\",\"expression_type\":1,"
      "\"exp_delimiter\":\";x\",\"case_sensitive\":0},{\"name\":\"\",\"expression\":\"^E\","
      "\"expression_type\":\"3\",\"exp_delimiter\":\"\",\"case_sensitive\":\"1\"}]");
  ASSERT_EQ(SUCCEED, parse_list_of_checks(answer.c_str(), "127.0.0.1", 10051));
  const std::vector<GLOBAL_REGEXP>& r = active_regexps();
  // The second regexp has an empty name and is still taken; only an element without the field is
  // skipped.
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ("errors", r[0].name);
  EXPECT_EQ("a;b", r[0].expression);
  EXPECT_EQ(1, r[0].expression_type);
  // Just the first character of ";x" is kept. An empty delimiter, as in the second regexp, becomes
  // '\0'.
  EXPECT_EQ(';', r[0].exp_delimiter);
  EXPECT_EQ(0, r[0].case_sensitive);
  EXPECT_EQ("", r[1].name);
  // Numbers may come as text: the quoted "3" and "1" are read like plain numbers.
  EXPECT_EQ(3, r[1].expression_type);
  EXPECT_EQ('\0', r[1].exp_delimiter);
  EXPECT_EQ(1, r[1].case_sensitive);
}

TEST_F(ActiveChecksTest, AddCheckKeepsProgressAndSchedule) {
  // key_orig is the same in all cases, so the second add_check changes the entry and adds none.
  // With an equal key, the entry's own progress of 100 and 200 wins over the 5 and 6 passed in, so
  // reading goes on where it stood. With a new key, 5 and 6 are taken and the log reading state is
  // dropped, as it belongs to another log. Only a new delay resets the schedule.
  struct CASE {
    const char* what;
    const char* key;
    int refresh;
    uint64_t lastlogsize;
    int mtime;
    // expected afterwards
    uint64_t lastlogsize_after;
    int mtime_after;
    // 1234 where the schedule is kept, 0 where a new delay discards it.
    int nextcheck_after;
    bool progress_reset;  // log reading state cleared
  } cases[] = {
      {"same key, same delay", "log[/a]", 30, 5, 6, 100, 200, 1234, false},
      {"same key, new delay", "log[/a]", 10, 5, 6, 100, 200, 0, false},
      {"new key", "log[/b]", 30, 5, 6, 5, 6, 1234, true},
  };
  for (const CASE& c : cases) {
    free_active_metrics();
    start();
    add_check("log[/a]", "log[{$F}]", 30, 0, 0);
    // Refers into the list, so it is used only up to the second add_check; the entry is fetched
    // anew after that.
    ACTIVE_CHECK& e = active_check_list()[0];
    EXPECT_EQ(1, e.skip_old) << "new entry without progress";
    // These differ from the initial values and from the 5 and 6 passed in later, so each number
    // found afterwards tells where it came from.
    e.lastlogsize = 100;
    e.mtime = 200;
    e.nextcheck = 1234;
    e.error_count = 2;
    e.in_large_record = 1;
    e.file_id_kind = 1;
    e.logfiles.push_back(LOGFILE_INFO{"/a", 1, 2, 3, 0, 0, 0, 0, 0, 0, {}});
    // The first call left 1 here. Set to 0, it lets the check below show that changing an existing
    // entry does not switch it on again, even under a new key.
    e.skip_old = 0;
    // Switches the entry off, so that the status check below proves that add_check makes it active
    // again.
    disable_all_metrics();
    add_check(c.key, "log[{$F}]", c.refresh, c.lastlogsize, c.mtime);
    ASSERT_EQ(1u, active_check_list().size()) << c.what;
    const ACTIVE_CHECK& a = active_check_list()[0];
    EXPECT_EQ(c.key, a.key) << c.what;
    EXPECT_EQ(c.refresh, a.refresh) << c.what;
    EXPECT_EQ(c.lastlogsize_after, a.lastlogsize) << c.what;
    EXPECT_EQ(c.mtime_after, a.mtime) << c.what;
    EXPECT_EQ(c.nextcheck_after, a.nextcheck) << c.what;
    EXPECT_EQ(ACTIVE_STATUS_ACTIVE, a.status) << c.what;
    EXPECT_EQ(0, a.skip_old) << c.what;
    // These four fields are cleared together or not at all: file records and counters of /a would
    // be wrong for /b.
    EXPECT_EQ(c.progress_reset ? 0 : 2, a.error_count) << c.what;
    EXPECT_EQ(c.progress_reset ? 0 : 1, a.in_large_record) << c.what;
    EXPECT_EQ(c.progress_reset ? 0 : 1, a.file_id_kind) << c.what;
    EXPECT_EQ(c.progress_reset ? 0u : 1u, a.logfiles.size()) << c.what;
  }
  // The last case left one entry and this key_orig is new, so the entry lands at index 1. A
  // lastlogsize of 7 counts as progress although mtime is 0.
  add_check("log[/c]", "log[/c]", 30, 7, 0);
  EXPECT_EQ(0, active_check_list()[1].skip_old) << "new entry with progress";
}

TEST_F(ActiveChecksTest, EarliestActiveCheck) {
  start();
  // With no entry there is no time to return. The same FAIL comes at the end, when entries exist
  // but none is active, so a caller must test for it before using the result as a time.
  EXPECT_EQ(FAIL, get_min_nextcheck());
  add_check("a", "a", 30, 0, 0);
  add_check("b", "b", 30, 0, 0);
  add_check("c", "c", 30, 0, 0);
  active_check_list()[0].nextcheck = 50;
  active_check_list()[1].nextcheck = 40;
  // The earliest of the three times, but the entry is taken out of use on the next line, so the
  // result is 40 and not 10.
  active_check_list()[2].nextcheck = 10;
  active_check_list()[2].status = ACTIVE_STATUS_NOTSUPPORTED;
  EXPECT_EQ(40, get_min_nextcheck());
  disable_all_metrics();
  EXPECT_EQ(FAIL, get_min_nextcheck());
}

TEST_F(ActiveChecksTest, RefreshOverTheNetwork) {
  agent_config.timeout = 5;
  start();
  FAKE_SERVER server;
  ASSERT_NE(0, server.port());
  server.set_answer(answer_with("[{\"key\":\"agent.ping\",\"delay\":30,\"lastlogsize\":0}]"));
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
  ASSERT_EQ(1u, server.received().size());
  // The expected text can be built after the exchange because it depends on settings that have not
  // changed since.
  EXPECT_EQ(build_active_checks_request(), server.received()[0]);
  ASSERT_EQ(1u, active_check_list().size());
  EXPECT_EQ("agent.ping", active_check_list()[0].key);

  // Refusals and bad answers are answers: the exchange worked.
  server.set_answer("{\"response\":\"failed\",\"info\":\"no\"}");
  // The return value only says whether an answer came. That the server refused the list shows in
  // the status of the entry, now out of use.
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
  EXPECT_EQ(ACTIVE_STATUS_NOTSUPPORTED, active_check_list()[0].status);
  server.set_answer("garbage");
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
}

TEST_F(ActiveChecksTest, FailuresAreLoggedOncePerChange) {
  agent_config.timeout = 5;
  start();
  FAKE_SERVER server;
  const unsigned short down = closed_port();
  const std::string started =
      "active check configuration update from [127.0.0.1:" + std::to_string(down) +
      "] started to fail (cannot connect to";
  // Two failures in a row leave one message: a change is logged, not each attempt.
  EXPECT_EQ(FAIL, refresh_active_checks("127.0.0.1", down));
  EXPECT_EQ(FAIL, refresh_active_checks("127.0.0.1", down));
  EXPECT_EQ(1u, count_of(log_text(), started));

  // A server that closes without answering has not answered.
  server.set_answer("", REPLY_CLOSE);
  const std::string closed =
      "active check configuration update from [127.0.0.1:" + std::to_string(server.port()) + "]";
  // The connection is made but no byte comes back, which counts as a failure. No message says that
  // this address started to fail, yet its recovery is logged below, so the two messages need not
  // come in pairs for one address.
  EXPECT_EQ(FAIL, refresh_active_checks("127.0.0.1", server.port()));
  EXPECT_EQ(0u, count_of(log_text(), closed + " started to fail"));

  server.set_answer(answer_with("[]"));
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
  // The second success in a row changes nothing, so the recovery message stays at one.
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
  EXPECT_EQ(1u, count_of(log_text(), closed + " is working again"));
}

TEST_F(ActiveChecksTest, LargeListArrivingSlowlyIsTaken) {
  // Ten pieces over two and a half seconds, each well within the one-second Timeout.
  agent_config.timeout = 1;
  start();
  FAKE_SERVER server;
  std::string data = "[";
  // The index in each key keeps the keys apart. Equal ones would update a single entry, and the
  // count of 100 below could not be reached.
  for (int i = 0; i < 100; i++) {
    if (i > 0) data += ",";
    data += "{\"key\":\"agent.ping[" + std::to_string(i) + "]\",\"delay\":30,\"lastlogsize\":0}";
  }
  const std::string answer = answer_with(data + "]");
  // Guards the test itself: a much shorter answer would no longer stand for a large list.
  ASSERT_GT(answer.size(), 5000u);
  server.set_answer(answer, REPLY_TRICKLE);
  EXPECT_EQ(SUCCEED, refresh_active_checks("127.0.0.1", server.port()));
  // A count below 100 would mean that the answer was cut off or given up on between two pieces.
  EXPECT_EQ(100u, active_check_list().size());
  EXPECT_EQ(0u, count_of(log_text(), "started to fail"));
}

TEST_F(ActiveChecksTest, StopEndsTheWaitForAStalledServer) {
  agent_config.timeout = 30;
  start();
  FAKE_SERVER server;
  server.set_answer("", REPLY_STALL);
  // The 200 ms give the call below time to connect and begin waiting, so that the stop arrives in
  // the middle of the wait.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    agent_running = 0;
  });
  const auto begin = std::chrono::steady_clock::now();
  // EXPECT and not ASSERT, as returning here would destroy a thread that was not joined, and that
  // ends the whole program.
  EXPECT_EQ(FAIL, refresh_active_checks("127.0.0.1", server.port()));
  // Has to come before agent_running is set back, or the thread could still write its 0 over the
  // 1.
  stopper.join();
  // The flag outlives this test, so a later one would find the agent stopped if it stayed at 0.
  agent_running = 1;
  // Far below the 30 s time-out: the stop, not the time-out, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

}  // namespace
