// Tests of the classic event log reader on the in-memory event log: where reading starts (skip,
// cleared and overwritten logs), message expansion from message and parameter files, the
// "cannot be found" texts, damaged records and read errors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_eventlog.h"
#include "yelvan_agent/eventlog/eventlog_readers.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"

namespace {

// Fills the fake's logs, registry sources, module files and environment, then compares the
// message, the fields and the progress that the classic reader gives. Most tests use read(), which
// builds a new interface for each call of process_eventlog(), so lastlogsize is all that is
// carried from one read to the next. Record numbers are 32 bits wide and start again at 0, which
// is why many cases turn on the order of records rather than on the size of their numbers. The
// last test uses the reader interface instead, where one object serves several reads.
const std::string NOT_FOUND =
    "The description for Event ID:%lu in Source:'%s' cannot be found. The local computer may not "
    "have the necessary registry information or message DLL files to display messages from a "
    "remote computer.";

// The id is an unsigned long because the text prints it with %lu.
std::string not_found(unsigned long id, const char* source) {
  return yvn_format(NOT_FOUND.c_str(), id, source);
}

class ClassicReaderTest : public testing::Test {
 protected:
  // Reads once through a fresh interface, as each check of an item does.
  int read(const char* name, uint64_t* lastlogsize, EVENTLOG_RECORD* record,
           unsigned char skip_old = 0) {
    auto api = system.classic_api();
    const int rc = process_eventlog(*api, name, lastlogsize, record, skip_old);
    // The interface still exists at this point, so process_eventlog() itself has to release its
    // handles; the interface going away cannot hide one that was left open.
    EXPECT_EQ(0, system.open_handles) << "every log and module is released";
    return rc;
  }
  // The log "App" with records `first` to `last`, each with the message "m<record number>"
  // (numbers are the ids' low 32 bits: past 0xFFFFFFFF they start again at 0).
  void numbered(uint64_t first, uint64_t last) {
    system.sources["App\\Src"] = {"C:\\m.dll", std::nullopt};
    // The counter has 64 bits, so a range may run across 0xFFFFFFFF. The record keeps the full n
    // as its id, while message and event id use the low 32 bits.
    for (uint64_t n = first; n <= last; n++) {
      const uint32_t number = static_cast<uint32_t>(n);
      system.files["C:\\m.dll"].messages[number] = "m" + std::to_string(number);
      system.add("App", {.id = n, .source = "Src", .event_id = number});
    }
  }

  FAKE_EVENTLOGS system;
};

// The first value past 32 bits: WRAP - 2 is record number 0xFFFFFFFE, WRAP itself is number 0 and
// WRAP + 5 is number 5.
constexpr uint64_t WRAP = uint64_t{1} << 32;

TEST_F(ClassicReaderTest, WhereReadingStarts) {
  // Progress that matches no existing record starts at the oldest one: 11 or 500 with records 1 to
  // 10 gives m1, and 3 with records 100 to 102 gives m100. Zero has two meanings: with records 1
  // to 3 nothing has been read yet, but in a wrapped log that holds a record 0 it means that this
  // one was read, so m1 follows. A progress of WRAP counts by its low 32 bits, which are 0, and
  // also gives m1.
  struct CASE {
    const char* what;
    uint64_t first, last;  // records that exist (none when first > last)
    uint64_t lastlogsize;
    unsigned char skip_old;
    std::optional<std::string> message;
    uint64_t after;
  } cases[] = {
      {"empty log", 1, 0, 0, 0, std::nullopt, 0},
      {"from the start", 1, 3, 0, 0, "m1", 1},
      {"the next one", 1, 3, 1, 0, "m2", 2},
      {"at the newest", 1, 3, 3, 0, std::nullopt, 3},
      {"skip", 1, 500, 0, 1, std::nullopt, 500},
      {"skip on an empty log stays at 0", 1, 0, 0, 1, std::nullopt, 0},
      {"cleared to 10 records", 1, 10, 500, 0, "m1", 1},
      {"cleared, one past the newest", 1, 10, 11, 0, "m1", 1},
      {"cleared and empty", 1, 0, 500, 0, std::nullopt, 0},
      {"older records overwritten", 100, 102, 3, 0, "m100", 100},
      // Numbers 0xFFFFFFFE, 0xFFFFFFFF, 0, 1: 0 follows 0xFFFFFFFF.
      {"wrapped: record 0 after 0xFFFFFFFF", WRAP - 2, WRAP + 1, 0xFFFFFFFF, 0, "m0", 0},
      {"wrapped: after record 0", WRAP - 2, WRAP + 1, 0, 0, "m1", 1},
      {"wrapped: at the newest", WRAP - 2, WRAP + 1, 1, 0, std::nullopt, 1},
      {"wrapped: progress kept as a wider sum", WRAP - 2, WRAP + 1, WRAP, 0, "m1", 1},
      {"wrapped: skip", WRAP - 2, WRAP + 1, 0, 1, std::nullopt, 1},
      {"wrapped: cleared", 1, 10, 0xFFFFFFF0, 0, "m1", 1},
      {"wrapped: the oldest is record 0", WRAP, WRAP + 2, 0xFFFFFF00, 0, "m0", 0},
      {"wrapped: older records overwritten", WRAP + 5, WRAP + 9, 0xFFFFFFFF, 0, "m5", 5},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    // Rows with first > last add no records, so the log has to be created here to exist at all.
    system.logs["App"];
    if (c.first <= c.last) numbered(c.first, c.last);
    uint64_t lastlogsize = c.lastlogsize;
    EVENTLOG_RECORD record;
    EXPECT_EQ(SUCCEED, read("App", &lastlogsize, &record, c.skip_old)) << c.what;
    EXPECT_EQ(c.message, record.message) << c.what;
    EXPECT_EQ(c.after, lastlogsize) << c.what;
  }
}

TEST_F(ClassicReaderTest, RecordFields) {
  system.sources["Security\\Audit"] = {"%SystemRoot%\\audit.dll", std::nullopt};
  // The registered path contains a variable, and the module exists only under the expanded name,
  // so the message is found only if the path is expanded before the file is opened.
  system.environment["SystemRoot"] = "C:\\Windows";
  system.files["C:\\Windows\\audit.dll"].messages[0xC0001234] = "Logon by %1 from %2";
  system.add("Security", {.id = 7,
                          .source = "Audit",
                          .event_id = 0xC0001234,
                          .severity = 16,
                          .time = 1700000123,
                          .strings = {"alice", "10.0.0.1"}});
  uint64_t lastlogsize = 6;
  EVENTLOG_RECORD r;
  ASSERT_EQ(SUCCEED, read("Security", &lastlogsize, &r));
  EXPECT_EQ(7u, lastlogsize);
  EXPECT_EQ("Logon by alice from 10.0.0.1", r.message) << "trailing CR, LF and spaces go";
  EXPECT_EQ("Audit", r.source);
  EXPECT_EQ(16, r.severity);
  EXPECT_EQ(0x1234u, r.eventid) << "the low 16 bits; the full identifier finds the message";
  EXPECT_EQ(1700000123u, r.timestamp);
}

TEST_F(ClassicReaderTest, MessageExpansion) {
  // Without a usable message the fixed text is followed by the strings of the event, joined with
  // "; ", or stands alone when there are none. A parameter reference that cannot be resolved stays
  // as it is: of "%%1003 to %%9 %%" only the first part is replaced.
  struct CASE {
    const char* what;
    FAKE_SOURCE source;
    std::vector<std::string> strings;
    std::string expected;
  } cases[] = {
      {"first file that formats it wins",
       {"C:\\missing.dll;;C:\\other.dll;C:\\main.dll", std::nullopt},
       {"a"},
       "main: a"},
      {"a message using more inserts than strings gets empty ones",
       {"C:\\main.dll", std::nullopt},
       {"a", "b"},
       "main: a"},
      {"parameter references",
       {"C:\\main.dll", "%DIR%\\params.dll"},
       {"%%1003 to %%9 %%"},
       "main: Access to %%9 %%"},
      {"parameter file missing", {"C:\\main.dll", "C:\\none.dll"}, {"%%1003"}, "main: %%1003"},
      {"a variable that does not expand",
       {"%NOPE%\\main.dll", std::nullopt},
       {"x"},
       not_found(1, "Src") + " The following information is part of the event: x"},
      {"no message file",
       {std::nullopt, std::nullopt},
       {"x", "y"},
       not_found(1, "Src") + " The following information is part of the event: x; y"},
      {"no message file, no strings", {std::nullopt, std::nullopt}, {}, not_found(1, "Src")},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    system.environment["DIR"] = "C:\\p";
    // Uses insert 3, which no row supplies. With the strings "a" and "b" the third insert has to
    // come out empty, giving "main: a".
    system.files["C:\\main.dll"].messages[1] = "main: %1%3";
    // This module loads but has no message 1, so the search must go on to the next file in the
    // list, just as it does past a missing file and an empty entry.
    system.files["C:\\other.dll"].messages[2] = "other";
    system.files["C:\\p\\params.dll"].messages[1003] = "Access";
    system.sources["App\\Src"] = c.source;
    system.add("App", {.source = "Src", .event_id = 1, .strings = c.strings});
    uint64_t lastlogsize = 0;
    EVENTLOG_RECORD r;
    ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r)) << c.what;
    EXPECT_EQ(c.expected, r.message) << c.what;
    // FormatMessage takes its inserts from an array without knowing its length, so a template
    // asking for more inserts than the event has strings must still find entries there.
    EXPECT_EQ(0, system.inserts_past_arguments) << c.what;
  }
}

TEST_F(ClassicReaderTest, SourceWithoutRegistration) {
  // A source name that makes the registry path too long counts as not registered, even where a
  // cut path would name a registered key.
  const std::string long_source(300, 's');
  // The key is registered under the first 200 of the 300 characters, so looking up a shortened
  // path could wrongly give "found".
  system.sources["App\\" + long_source.substr(0, 200)] = {"C:\\main.dll", std::nullopt};
  system.files["C:\\main.dll"].messages[5] = "found";
  system.add("App", {.source = long_source, .event_id = 5});
  uint64_t lastlogsize = 0;
  EVENTLOG_RECORD r;
  ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r));
  EXPECT_EQ(not_found(5, long_source.c_str()), r.message);
}

TEST_F(ClassicReaderTest, LargeRecordIsReadAgainWithRoom) {
  numbered(1, 1);
  // 2000 characters take 4000 bytes in UTF-16, more than the first read has room for.
  system.logs["App"].records[0].strings = {std::string(2000, 'x')};
  system.files["C:\\m.dll"].messages[1] = "%1";
  uint64_t lastlogsize = 0;
  EVENTLOG_RECORD r;
  ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r));
  EXPECT_EQ(std::string(2000, 'x'), r.message);
  // The first call fails for lack of room, and the second one gets the whole record.
  EXPECT_EQ(2, system.calls["ReadEventLogW"]);
}

TEST_F(ClassicReaderTest, DamagedRecords) {
  // The damage is done to the bytes of an EVENTLOGRECORD: the length is at offset 0, the number of
  // strings at 26, the offset of the strings at 36, and the source name starts at 56. Cutting to
  // 60 bytes therefore leaves two UTF-16 characters of the name, "Sr". Rows that shorten the
  // record also correct its length field, so that only the cut text is wrong; the last row damages
  // the length alone.
  struct CASE {
    const char* what;
    void (*damage)(std::vector<unsigned char>&);
    std::string source;
    std::string message;
  } cases[] = {
      {"strings run past the end",
       [](std::vector<unsigned char>& b) {
         b.resize(b.size() - 10);  // cuts into the last string, terminator and all
         const uint32_t length = static_cast<uint32_t>(b.size());
         std::memcpy(b.data(), &length, 4);
       },
       "Src", "a; b"},
      {"more strings announced than present",
       [](std::vector<unsigned char>& b) {
         const uint16_t count = 60000;
         std::memcpy(b.data() + 26, &count, 2);
       },
       "Src", ""},
      {"string offset outside the record",
       [](std::vector<unsigned char>& b) {
         const uint32_t offset = 0xFFFFFF00;
         std::memcpy(b.data() + 36, &offset, 4);
       },
       "Src", ""},
      {"source name without terminator",
       [](std::vector<unsigned char>& b) {
         b.resize(60);
         const uint32_t length = 60;
         std::memcpy(b.data(), &length, 4);
       },
       "Sr", ""},
      {"length field larger than the record",
       [](std::vector<unsigned char>& b) {
         const uint32_t length = 0x7FFFFFFF;
         std::memcpy(b.data(), &length, 4);
       },
       "Src", ""},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    // A reference to the record stored in the log, so setting raw below changes what the reader is
    // given.
    FAKE_RECORD& record =
        system.add("App", {.source = "Src", .event_id = 9, .strings = {"a", "bc"}});
    std::vector<unsigned char> bytes = classic_record_bytes(record);
    c.damage(bytes);
    record.raw = bytes;
    uint64_t lastlogsize = 0;
    EVENTLOG_RECORD r;
    ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r)) << c.what;
    EXPECT_EQ(c.source, r.source) << c.what;
    ASSERT_TRUE(r.message) << c.what;
    // No source is registered, so every row gets the fixed text, and strings that survived the
    // damage can be seen behind it.
    EXPECT_EQ(0u, r.message->find("The description for Event ID:9 in Source:'" + c.source + "'"))
        << c.what;
    // Rows with an empty message check only the start of the text, not what comes after it.
    if (!c.message.empty()) {
      EXPECT_NE(std::string::npos, r.message->find("part of the event: " + c.message)) << c.what;
    }
  }
  // At most 100 strings are used even when the record has more.
  system = FAKE_EVENTLOGS{};
  FAKE_RECORD many{.source = "Src", .event_id = 9};
  // The strings are "0" to "149", so the hundredth and last one used is "99", and "100" must not
  // appear.
  for (int i = 0; i < 150; i++) many.strings.push_back(std::to_string(i));
  system.add("App", many);
  uint64_t lastlogsize = 0;
  EVENTLOG_RECORD r;
  ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r));
  EXPECT_NE(std::string::npos, r.message->find("; 99")) << *r.message;
  EXPECT_EQ(std::string::npos, r.message->find("; 100")) << *r.message;
}

TEST_F(ClassicReaderTest, ReadErrors) {
  // Unreadable records are passed within one read: with an error on 1, the same call delivers m2
  // and sets the progress to 2. If none can be read, the call still succeeds but has no message,
  // and the progress stays at 0, so the records are tried again next time.
  struct CASE {
    const char* what;
    std::map<uint32_t, uint32_t> errors;
    int result;
    std::optional<std::string> message;
    uint64_t after;
  } cases[] = {
      {"one unreadable record is skipped", {{1, 5}}, SUCCEED, "m2", 2},
      {"every record unreadable (a damaged file)",
       {{1, 1500}, {2, 1500}, {3, 1500}},
       SUCCEED,
       std::nullopt,
       0},
      {"records gone meanwhile", {{1, 87}, {2, 38}, {3, 1503}}, SUCCEED, std::nullopt, 0},
  };
  for (const CASE& c : cases) {
    system = FAKE_EVENTLOGS{};
    numbered(1, 3);
    system.read_errors = c.errors;
    uint64_t lastlogsize = 0;
    EVENTLOG_RECORD r;
    EXPECT_EQ(c.result, read("App", &lastlogsize, &r)) << c.what;
    EXPECT_EQ(c.message, r.message) << c.what;
    EXPECT_EQ(c.after, lastlogsize) << c.what;
  }
}

TEST_F(ClassicReaderTest, WrappedNumbersAreReadOnce) {
  numbered(WRAP - 3, WRAP + 1);  // 0xFFFFFFFD to 1
  std::vector<std::string> messages;
  // The number just before the oldest record, 0xFFFFFFFD.
  uint64_t lastlogsize = 0xFFFFFFFC;
  const auto read_all = [&] {
    // Five records need six reads. The limit keeps the test from running forever if the reader
    // went round the wrapped numbers again and again.
    for (int i = 0; i < 10; i++) {
      EVENTLOG_RECORD r;
      ASSERT_EQ(SUCCEED, read("App", &lastlogsize, &r));
      if (!r.message) return;
      messages.push_back(*r.message);
    }
  };
  read_all();
  EXPECT_EQ((std::vector<std::string>{"m4294967293", "m4294967294", "m4294967295", "m0", "m1"}),
            messages);
  EXPECT_EQ(1u, lastlogsize);
  // The records before the wrap are overwritten, so the oldest is now record 0; then 2 comes.
  std::vector<FAKE_RECORD>& records = system.logs["App"].records;
  records.erase(records.begin(), records.begin() + 3);
  numbered(WRAP + 2, WRAP + 2);
  messages.clear();
  read_all();
  // Progress 1 lies between the oldest record 0 and the newest 2, so the log does not count as
  // cleared, and 0 and 1 are not delivered again.
  EXPECT_EQ(std::vector<std::string>{"m2"}, messages);
  EXPECT_EQ(2u, lastlogsize);
}

TEST_F(ClassicReaderTest, LogsThatCannotBeOpened) {
  system.logs["Unregistered"].registered = false;
  // This log does exist, so it is the length of its name that makes the read fail.
  system.logs[std::string(300, 'L')];
  for (const std::string& name : {std::string(""), std::string("Missing"),
                                  std::string("Unregistered"), std::string(300, 'L')}) {
    uint64_t lastlogsize = 4;
    EVENTLOG_RECORD r;
    EXPECT_EQ(FAIL, read(name.c_str(), &lastlogsize, &r)) << name;
    // A log that cannot be opened must not cost the item its place in it.
    EXPECT_EQ(4u, lastlogsize) << name;
  }
  EXPECT_EQ(0, system.calls["OpenEventLogW"]) << "the registry is asked first";
}

TEST_F(ClassicReaderTest, ReaderInterface) {
  numbered(1, 2);
  auto reader = make_classic_eventlog_reader(system.classic_api());
  // Tells the caller that severity holds classic event types, not levels.
  EXPECT_FALSE(reader->uses_levels());
  uint64_t lastlogsize = 0;
  std::vector<std::string> messages;
  // Three reads for two records: the last one has to succeed without a message and leave the
  // progress at 2. The reader is used without a call of open() here.
  for (int i = 0; i < 3; i++) {
    EVENTLOG_RECORD r;
    ASSERT_EQ(SUCCEED, reader->read("App", &lastlogsize, 0, &r));
    if (r.message) messages.push_back(*r.message);
  }
  EXPECT_EQ((std::vector<std::string>{"m1", "m2"}), messages);
  EXPECT_EQ(2u, lastlogsize);
}

}  // namespace
