// Tests of the value buffer: when it is uploaded, which value makes room in a full buffer, the
// cap on persistent values, the "agent data" message, and uploads to a server on 127.0.0.1 that
// answers, refuses, closes, stalls or is down.
#include <string>
#include <vector>

#include "active_test_util.h"
#include "yvnjson/json_parser.h"

namespace {

// Runs the value buffer against a fake clock and a server on the loopback address. A test sets the
// buffer limits in agent_config, calls start(), then puts values in with store or
// store_persistent, which may themselves upload first, or calls send_buffer, and compares what the
// server received with what the buffer still holds. Where values must stay in the buffer, the port
// given is one on which nothing listens. Time passes only when a test adds to fake_seconds, so age
// and fullness can be tried apart from each other.
class ActiveBufferTest : public ACTIVE_TEST {};

using VALUES = std::vector<std::string>;

TEST_F(ActiveBufferTest, UploadWhenFullOrOld) {
  agent_config.buffer_size = 10;
  agent_config.buffer_send = 5;
  start();
  FAKE_SERVER server;
  const unsigned short port = server.port();
  // At most nine of the ten slots are filled and the fake clock does not move, so neither reason
  // to upload applies: send_buffer returns SUCCEED without sending anything.
  for (int i = 1; i <= 9; i++) {
    ASSERT_EQ(SUCCEED, store(("k" + std::to_string(i)).c_str(), "v", port));
    ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", port));
  }
  EXPECT_TRUE(server.received().empty()) << "nine values, BufferSend not passed";
  ASSERT_EQ(SUCCEED, store("k10", "v", port));
  EXPECT_TRUE(server.received().empty());
  // The eleventh value first has the full buffer uploaded, then goes into the emptied one.
  ASSERT_EQ(SUCCEED, store("k11", "v", port));
  ASSERT_EQ(1u, server.received().size());
  EXPECT_EQ(10u, message_values(server.received()[0]).size());
  EXPECT_EQ(VALUES{"k11=v"}, held_values());

  // The clock: BufferSend seconds after the last upload, whatever is held goes.
  fake_seconds += 4;
  // Four seconds are still short of the BufferSend of 5, so k11 stays. The one second more below
  // makes exactly 5, which shows that reaching the limit is enough.
  ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", port));
  EXPECT_EQ(1u, server.received().size());
  fake_seconds += 1;
  ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", port));
  ASSERT_EQ(2u, server.received().size());
  EXPECT_EQ(VALUES{"k11=v"}, message_values(server.received()[1]));
  EXPECT_TRUE(held_values().empty());
  // The upload records its own time, from which the next BufferSend period is counted.
  EXPECT_EQ(fake_seconds.load(), value_buffer().lastsent);
}

TEST_F(ActiveBufferTest, WhatMakesRoomInAFullBuffer) {
  struct STORE {
    const char* key;
    const char* value;
    bool persistent;
    // FAIL means that the value was not taken and the buffer stays as it was.
    int result;
  };
  // With four slots and no upload possible, a fifth value must push one out. In the first case the
  // slots hold a=1, b=1, a=2, c=1; a=3 removes a=1, the oldest of its own key, and goes to the
  // end, which gives b=1, a=2, c=1, a=3.
  struct CASE {
    const char* what;
    std::vector<STORE> stores;
    // The whole buffer afterwards, oldest value first.
    VALUES held;
  } cases[] = {
      {"the oldest value of the same key",
       {{"a", "1", false, SUCCEED},
        {"b", "1", false, SUCCEED},
        {"a", "2", false, SUCCEED},
        {"c", "1", false, SUCCEED},
        {"a", "3", false, SUCCEED}},
       {"b=1", "a=2", "c=1", "a=3"}},
      {"the oldest value when the key is new",
       {{"a", "1", false, SUCCEED},
        {"b", "1", false, SUCCEED},
        {"c", "1", false, SUCCEED},
        {"d", "1", false, SUCCEED},
        {"e", "1", false, SUCCEED}},
       {"b=1", "c=1", "d=1", "e=1"}},
      {"a persistent value: the oldest value that is not persistent",
       {{"log", "line1", true, SUCCEED},
        {"a", "1", false, SUCCEED},
        {"b", "1", false, SUCCEED},
        {"c", "1", false, SUCCEED},
        {"log", "line2", true, SUCCEED}},
       {"log=line1", "b=1", "c=1", "log=line2"}},
      {"never a persistent value of the same key",
       {{"log", "line1", true, SUCCEED},
        {"a", "1", false, SUCCEED},
        {"b", "1", false, SUCCEED},
        {"c", "1", false, SUCCEED},
        {"log", "YVN_NOTSUPPORTED", false, SUCCEED}},
       {"log=line1", "b=1", "c=1", "log=YVN_NOTSUPPORTED"}},
      {"persistent values take half the buffer at most",
       {{"log", "line1", true, SUCCEED},
        {"log", "line2", true, SUCCEED},
        {"log", "line3", true, FAIL},
        {"a", "1", false, SUCCEED}},
       {"log=line1", "log=line2", "a=1"}},
  };
  // Nothing listens on this port, so a full buffer cannot be emptied by an upload and has to drop
  // a value or refuse the new one.
  const unsigned short down = closed_port();
  for (const CASE& c : cases) {
    // Each case compares the whole buffer, so it must begin with nothing left over from the case
    // before.
    free_active_metrics();
    agent_config.buffer_size = 4;
    agent_config.buffer_send = 3600;
    start();
    // Rises by one with each persistent value, like a reading position that moves on through a
    // log.
    uint64_t lastlogsize = 0;
    for (const STORE& s : c.stores) {
      const int rc = s.persistent ? store_persistent(s.key, s.value, ++lastlogsize, down)
                                  : store(s.key, s.value, down);
      EXPECT_EQ(s.result, rc) << c.what << ": " << s.key << "=" << s.value;
    }
    EXPECT_EQ(c.held, held_values()) << c.what;
  }
  // Comes from the last case: two of the four slots may be persistent, so line3 is refused, while
  // the plain value a=1 still finds room.
  EXPECT_NE(std::string::npos, log_text().find("buffer is full, cannot store persistent value"));
}

TEST_F(ActiveBufferTest, PersistentValueInATwoSlotBuffer) {
  // Half of two slots is one, so a single persistent value already reaches the limit.
  agent_config.buffer_size = 2;
  agent_config.buffer_send = 3600;
  start();
  FAKE_SERVER server;
  const unsigned short down = closed_port();
  ASSERT_EQ(SUCCEED, store_persistent("log", "line1", 10, down));
  // Half the buffer is persistent: the next call must upload, and while it cannot, no further
  // persistent value is taken.
  EXPECT_EQ(FAIL, send_buffer("127.0.0.1", down));
  EXPECT_EQ(FAIL, store_persistent("log", "line2", 20, down));
  EXPECT_EQ(VALUES{"log=line1"}, held_values());
  EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", server.port()));
  ASSERT_EQ(1u, server.received().size());
  EXPECT_EQ(VALUES{"log=line1"}, message_values(server.received()[0]));
  // The upload took line1 out of the buffer, so line2, refused a moment ago, now fits and brings
  // the persistent count back to 1.
  EXPECT_EQ(SUCCEED, store_persistent("log", "line2", 20, down));
  EXPECT_EQ(1, value_buffer().pcount);
}

TEST_F(ActiveBufferTest, AgentDataMessage) {
  agent_config.buffer_size = 10;
  agent_config.buffer_send = 3600;
  start();
  fake_seconds = 1700000001;
  // Each value is stamped when it is stored: the first gets ns 5, the two later ones ns 6. The
  // clock and ns at the end of the message come from the time handed to build_agent_data instead.
  fake_nanoseconds = 5;
  store("agent.ping", "1");
  // The largest uint64_t. It has to be written in full and unsigned; passing through a signed type
  // would turn it into -1.
  const uint64_t lastlogsize = 18446744073709551615u;
  const int mtime = -2;
  const unsigned long timestamp = 1699999999;
  const unsigned short severity = 4;
  const unsigned long eventid = 4294967295u;
  fake_nanoseconds = 6;
  // The source is an empty text, not null, and so appears as an empty string in the message. The
  // null arguments of the last value leave their fields out.
  process_value("127.0.0.1", 1, "h\xc3\xa9", "eventlog[\"Sys\"]", "a\tb\n\"c\"/", &lastlogsize,
                &mtime, &timestamp, "", &severity, &eventid, 1);
  // Zero lastlogsize and mtime are passed by pointer, yet neither field appears in the message:
  // zero is treated like a value that was not given.
  const uint64_t zero = 0;
  const int zero_mtime = 0;
  process_value("127.0.0.1", 1, "test-host", "log[/x]", "no progress", &zero, &zero_mtime, nullptr,
                nullptr, nullptr, nullptr, 1);
  // The whole text is compared, so field order, tabs and escapes count. A slash is written with a
  // backslash before it, while the two UTF-8 bytes in the host name pass through unchanged.
  const std::string expected =
      "{\n\t\"request\":\"agent data\",\n\t\"data\":[\n\t\t{"
      "\n\t\t\t\"host\":\"test-host\",\n\t\t\t\"key\":\"agent.ping\",\n\t\t\t\"value\":\"1\","
      "\n\t\t\t\"clock\":1700000001,\n\t\t\t\"ns\":5},\n\t\t{"
      "\n\t\t\t\"host\":\"h\xc3\xa9\",\n\t\t\t\"key\":\"eventlog[\\\"Sys\\\"]\","
      "\n\t\t\t\"value\":\"a\\tb\\n\\\"c\\\"\\/\",\n\t\t\t\"lastlogsize\":18446744073709551615,"
      "\n\t\t\t\"mtime\":-2,\n\t\t\t\"timestamp\":1699999999,\n\t\t\t\"source\":\"\","
      "\n\t\t\t\"severity\":4,\n\t\t\t\"eventid\":4294967295,"
      "\n\t\t\t\"clock\":1700000001,\n\t\t\t\"ns\":6},\n\t\t{"
      "\n\t\t\t\"host\":\"test-host\",\n\t\t\t\"key\":\"log[\\/x]\",\n\t\t\t\"value\":\"no "
      "progress\",\n\t\t\t\"clock\":1700000001,\n\t\t\t\"ns\":6}],"
      "\n\t\"clock\":1700000009,\n\t\"ns\":7}";
  EXPECT_EQ(expected, build_agent_data(value_buffer(), YVN_TIMESPEC{1700000009, 7}));
}

TEST_F(ActiveBufferTest, ServerAnswers) {
  struct CASE {
    const char* answer;
    int result;
    // Text looked for in the log, or nullptr where only the result is compared.
    const char* logged;
  } cases[] = {
      {"{\"response\":\"success\",\"info\":\"processed 1\"}", SUCCEED,
       "info from server: 'processed 1'"},
      {"{\"response\":\"success\"}", SUCCEED, "End of check_response():SUCCEED"},
      {"{\"response\":\"failed\",\"info\":\"x\"}", FAIL, "End of check_response():FAIL"},
      {"{\"info\":\"x\"}", FAIL, nullptr},
      {"{\"response\":[]}", FAIL, nullptr},
      {"not json", FAIL, nullptr},
      {"", FAIL, nullptr},
  };
  start();
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, check_response(c.answer)) << c.answer;
    if (c.logged) {
      EXPECT_NE(std::string::npos, log_text().find(c.logged)) << c.answer;
    }
  }
}

TEST_F(ActiveBufferTest, UploadFailuresAndRecovery) {
  agent_config.buffer_size = 10;
  agent_config.buffer_send = 1;
  agent_config.timeout = 1;
  start();
  // The port number is kept so that a server can come up later at the same address, which both the
  // failure and the recovery message name.
  const unsigned short port = closed_port();
  const std::string server = "active check data upload to [127.0.0.1:" + std::to_string(port) + "]";
  store("a", "1", port);
  // One second reaches BufferSend, so the next call uploads. A failed attempt does not start a new
  // period: the calls that follow try again though the clock stands still.
  fake_seconds += 1;
  EXPECT_EQ(FAIL, send_buffer("127.0.0.1", port));
  EXPECT_EQ(FAIL, send_buffer("127.0.0.1", port));
  // Two failed attempts log the change of state once, but the error itself each time.
  EXPECT_EQ(1u, count_of(log_text(), server + " started to fail ([connect] cannot connect to"));
  EXPECT_EQ(2u, count_of(log_text(), "send value error: [connect]  cannot connect to"));
  EXPECT_EQ(VALUES{"a=1"}, held_values());

  FAKE_SERVER back(port);
  ASSERT_EQ(port, back.port());
  struct STEP {
    FAKE_REPLY reply;
    const char* answer;
    int result;
    const char* debug;  // logged by this step
  } steps[] = {
      // Closed without a byte: nothing says the server has the values.
      {REPLY_CLOSE, "", FAIL,
       "send value error: [recv]  connection closed by the server without an answer"},
      // A server that does not answer within the time-out (one Timeout per value held).
      {REPLY_STALL, "", FAIL, "send value error: [recv]  YVN_TCP_READ() failed: "},
      // A refusal still takes the values.
      {REPLY_ANSWER, "{\"response\":\"failed\"}", SUCCEED, "NOT OK"},
  };
  for (const STEP& s : steps) {
    back.set_answer(s.answer, s.reply);
    // Marks the end of the log, so that the search below sees only what this step adds.
    const size_t before = log_text().size();
    // The first two steps fail and keep a=1, which is what gives the next step something to send.
    EXPECT_EQ(s.result, send_buffer("127.0.0.1", port)) << s.debug;
    EXPECT_NE(std::string::npos, log_text().find(s.debug, before)) << s.debug;
  }
  // Four failures in a row, two refused connections, a close and a stall, still make one message.
  // The single recovery message belongs to the last step, since even a "failed" answer shows that
  // the server can be reached.
  EXPECT_EQ(1u, count_of(log_text(), "started to fail"));
  EXPECT_EQ(1u, count_of(log_text(), server + " is working again"));
  EXPECT_TRUE(held_values().empty());
  ASSERT_EQ(3u, back.received().size());
  // The same values went every time, in the same message form.
  EXPECT_EQ(VALUES{"a=1"}, message_values(back.received()[2]));
}

TEST_F(ActiveBufferTest, AnswerArrivingSlowlyCompletesTheUpload) {
  // One value: the connection's time-out is one Timeout, and the answer takes two and a half.
  agent_config.buffer_size = 10;
  agent_config.buffer_send = 1;
  agent_config.timeout = 1;
  start();
  FAKE_SERVER server;
  server.set_answer("{\"response\":\"success\",\"info\":\"taken slowly, piece by piece\"}",
                    REPLY_TRICKLE);
  store("a", "1", server.port());
  fake_seconds += 1;
  EXPECT_EQ(SUCCEED, send_buffer("127.0.0.1", server.port()));
  EXPECT_TRUE(held_values().empty());
  EXPECT_EQ(1u, count_of(log_text(), "info from server: 'taken slowly, piece by piece'"));
  EXPECT_EQ(0u, count_of(log_text(), "started to fail"));
}

TEST_F(ActiveBufferTest, FullBufferGoesInOneMessage) {
  // Keeps the debug lines of 65535 store calls out of the log.
  set_log_level(LOG_LEVEL_WARNING);
  agent_config.buffer_size = 65535;
  agent_config.buffer_send = 3600;
  agent_config.timeout = 5;
  start();
  FAKE_SERVER server;
  const unsigned short down = closed_port();
  // Fills exactly as many slots as there are. Nothing is dropped, because a value is pushed out
  // only when another one arrives at a full buffer.
  for (int i = 0; i < 65535; i++) {
    ASSERT_EQ(SUCCEED, store("system.cpu.util[,user]", std::to_string(i).c_str(), down));
  }
  EXPECT_EQ(65535, value_buffer().count);
  // The clock has not moved and BufferSend is an hour, so fullness alone causes this upload.
  ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", server.port()));
  ASSERT_EQ(1u, server.received().size());
  const std::string message = server.received()[0];
  // The length that was accepted must equal the size of the message, so text left over after the
  // closing brace would fail here too.
  EXPECT_EQ(message.size(), json_validate(message, nullptr));
  const VALUES values = message_values(message);
  ASSERT_EQ(65535u, values.size());
  // First and last value, together with the count, show that the order was kept and neither end
  // was cut off.
  EXPECT_EQ("system.cpu.util[,user]=0", values.front());
  EXPECT_EQ("system.cpu.util[,user]=65534", values.back());
  EXPECT_EQ(0, value_buffer().count);
}

}  // namespace
