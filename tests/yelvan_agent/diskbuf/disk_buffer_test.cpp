// Tests of the disk buffer on real files: values kept across a restart in order and with their
// fields, removal of delivered values, a damaged or incomplete end cut once, the size limit with
// its drop policy, the progress of log items, and a failing disk.
#include "yelvan_agent/diskbuf/disk_buffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "disk_buffer_test_util.h"

namespace {

constexpr uint64_t MB = 1024 * 1024;

// Appends values from..to-1 (persistent when asked) and expects each stored.
void append_range(DISK_BUFFER& b, int from, int to, unsigned char persistent = 0, size_t pad = 0) {
  for (int i = from; i < to; i++) {
    ASSERT_EQ(DISK_APPEND_STORED, b.append(numbered_value(i, persistent, pad))) << i;
  }
}

TEST_F(DiskBufferTest, ValuesOutliveARestartInOrderWithTheirFields) {
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
    append_range(b, 0, 500);
    BUFFERED_VALUE event = numbered_value(500, 1);
    event.source = "Service Control Manager";
    event.severity = 4;
    event.logeventid = 7036;
    event.timestamp = 1699999999;
    ASSERT_EQ(DISK_APPEND_STORED, b.append(event));
  }
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  EXPECT_EQ(501u, b.count());
  EXPECT_EQ(1u, b.persistent_count());
  EXPECT_EQ(1u, log_count("501 values (1 persistent) left from the last run"));
  const std::vector<BUFFERED_VALUE> values = drain(b, 64);
  EXPECT_EQ(range(0, 501), numbers(values));
  EXPECT_EQ(1700000000 + 17, values[17].clock);
  EXPECT_EQ("Service Control Manager", values[500].source.value_or(""));
  EXPECT_EQ(7036u, values[500].logeventid);
  EXPECT_EQ(1699999999, values[500].timestamp);
  EXPECT_EQ(600u, values[500].lastlogsize);
  // Everything delivered: the file is back to its header.
  EXPECT_EQ(0u, b.count());
  EXPECT_EQ(DBUF_HEADER_SIZE, file_size());
}

// Batches come from memory while it holds every value, else from the file; the two agree.
TEST_F(DiskBufferTest, BatchesFollowTheOrderOfTakingFromMemoryAndFile) {
  for (const size_t memory : {size_t{0}, size_t{10}, size_t{1000}}) {
    std::filesystem::remove(path());
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, memory));
    std::vector<BUFFERED_VALUE> got, part;
    int next = 0;
    // Values keep coming while batches are delivered.
    for (int round = 0; round < 20; round++) {
      append_range(b, next, next + 7);
      next += 7;
      ASSERT_EQ(SUCCEED, b.next_batch(5, &part));
      got.insert(got.end(), part.begin(), part.end());
      ASSERT_EQ(SUCCEED, b.acknowledge_batch());
    }
    const std::vector<BUFFERED_VALUE> rest = drain(b, 3);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(range(0, next), numbers(got)) << "memory " << memory;
  }
}

// What the server answered is not sent again after a restart; what it did not answer is.
TEST_F(DiskBufferTest, OnlyAnsweredBatchesAreRemoved) {
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
    append_range(b, 0, 300);
    std::vector<BUFFERED_VALUE> batch;
    ASSERT_EQ(SUCCEED, b.next_batch(100, &batch));
    ASSERT_EQ(SUCCEED, b.acknowledge_batch());
    // An upload in flight when the process ends: taken, never answered.
    ASSERT_EQ(SUCCEED, b.next_batch(100, &batch));
    EXPECT_EQ(100, number_of(batch.front()));
  }
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  EXPECT_EQ(range(100, 300), numbers(drain(b)));
}

// What a crash leaves: the file as it was when the process died, without the later flushes.
TEST_F(DiskBufferTest, ACrashLosesOnlyTheBatchNotYetWritten) {
  std::string on_disk;
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
    append_range(b, 0, 10);
    b.tick(1);
    append_range(b, 10, 20);
    on_disk = read_file();
  }
  write_file(on_disk);
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  EXPECT_EQ(range(0, 10), numbers(drain(b)));
  EXPECT_EQ(0u, log_count("cut"));
}

TEST_F(DiskBufferTest, TicksFlushOnlyWhatChanged) {
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  b.tick(1);
  EXPECT_EQ(0u, b.stats().syncs);
  append_range(b, 0, 1000);
  b.tick(2);
  b.tick(3);
  EXPECT_EQ(1u, b.stats().syncs);
  EXPECT_EQ(b.stats().file_size, file_size());
}

// The end of a file cut by a crash or a full disk, or followed by bytes of no record: the good
// records are kept, the rest is cut with one warning, and the buffer goes on after them.
TEST_F(DiskBufferTest, ADamagedEndIsCutOnceAndTheRestKept) {
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
    append_range(b, 0, 50, 1);
  }
  const std::string whole = read_file();
  std::string last;
  dbuf_append_value_record(50, numbered_value(49, 1), &last);
  const size_t last_start = whole.size() - last.size();
  std::string random(777, '\0');
  uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  std::string flipped = whole;
  flipped[last_start + 20] = static_cast<char>(flipped[last_start + 20] ^ 0x10);
  const struct {
    const char* name;
    std::string bytes;
    int kept;
  } cases[] = {
      {"cut inside the frame of the last record", whole.substr(0, last_start + 3), 49},
      {"cut inside the body of the last record", whole.substr(0, whole.size() - 1), 49},
      {"random bytes after the last record", whole + random, 50},
      {"zeros after the last record (a disk that was full)", whole + std::string(4096, '\0'), 50},
      {"a damaged byte in the last record", flipped, 49},
      {"half of the file", whole.substr(0, whole.size() / 2), -1},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    close_log();
    std::filesystem::remove(log_file_);
    open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log_file_.c_str(), 0);
    std::optional<DISK_BUFFER> b(std::in_place);
    ASSERT_EQ(SUCCEED, b->open(path(), 64 * MB, 100)) << c.name;
    const uint64_t kept = b->count();
    if (c.kept >= 0) {
      EXPECT_EQ(static_cast<uint64_t>(c.kept), kept) << c.name;
    }
    EXPECT_EQ(1u, log_count("cut (")) << c.name;
    append_range(*b, 1000, 1002, 1);
    b.reset();
    // Opened again: nothing more to cut, the kept values and the new ones in order.
    DISK_BUFFER again;
    ASSERT_EQ(SUCCEED, again.open(path(), 64 * MB, 100)) << c.name;
    EXPECT_EQ(1u, log_count("cut (")) << c.name;
    std::vector<int> expected = range(0, static_cast<int>(kept));
    expected.push_back(1000);
    expected.push_back(1001);
    EXPECT_EQ(expected, numbers(drain(again))) << c.name;
  }
}

// Files the buffer must not touch: another program's, and a newer format's.
TEST_F(DiskBufferTest, AFileThatIsNotOursIsLeftAlone) {
  std::string newer = dbuf_header();
  newer[8] = 9;
  const uint32_t crc = dbuf_crc_finish(dbuf_crc_update(
      DBUF_CRC_START,
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(newer.data()), 12)));
  for (int i = 0; i < 4; i++) newer[12 + i] = static_cast<char>(crc >> (8 * i));
  newer += "records of a later version";
  const struct {
    const char* name;
    std::string bytes;
    const char* warning;
  } cases[] = {
      {"a text file", "important notes\n", "is not a disk buffer of this agent"},
      {"a newer version", newer, "has the format version 9"},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    DISK_BUFFER b;
    EXPECT_EQ(FAIL, b.open(path(), 64 * MB, 100)) << c.name;
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(DISK_APPEND_FAILED, b.append(numbered_value(1)));
    EXPECT_EQ(c.bytes, read_file()) << c.name;
    EXPECT_EQ(1u, log_count(c.warning)) << c.name;
  }
}

// Two agents on one file would send each other's values: the second one keeps to memory.
TEST_F(DiskBufferTest, AFileInUseIsRefused) {
  DISK_BUFFER first;
  ASSERT_EQ(SUCCEED, first.open(path(), 64 * MB, 100));
  append_range(first, 0, 3);
  first.flush();
  DISK_BUFFER second;
  EXPECT_EQ(FAIL, second.open(path(), 64 * MB, 100));
  EXPECT_EQ(1u, log_count("is in use by another process"));
  // Others may still read it (backup tools).
  EXPECT_EQ(first.stats().file_size, read_file().size());
  EXPECT_EQ(range(0, 3), numbers(drain(first)));
}

TEST_F(DiskBufferTest, AnUnfinishedRewriteIsRemovedAtStart) {
  write_file("half a rewrite", "values.buf.tmp");
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  EXPECT_FALSE(std::filesystem::exists(path("values.buf.tmp")));
}

// A full file drops the oldest values that are not persistent, never a persistent one; the order
// of what is kept stays that of taking; the drops are reported with their count, once a minute.
TEST_F(DiskBufferTest, AFullFileDropsTheOldestValuesThatAreNotPersistent) {
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 1 * MB, 100));
  const size_t pad = 1000;  // records of about 1 KiB
  // Persistent values first: the oldest of all, yet they must stay.
  append_range(b, 0, 100, 1, pad);
  int next = 100;
  while (0 == b.stats().compactions) {
    ASSERT_EQ(DISK_APPEND_STORED, b.append(numbered_value(next, 0, pad)));
    next++;
  }
  for (int i = 0; i < 3000; i++, next++) {
    ASSERT_EQ(DISK_APPEND_STORED, b.append(numbered_value(next, 0, pad)));
    ASSERT_LE(b.stats().file_size, 1 * MB);
  }
  b.tick(100);
  EXPECT_EQ(1u, log_count("of the oldest values that are not persistent dropped"));
  // More drops within the minute wait for the next report.
  for (int i = 0; i < 1000; i++, next++) b.append(numbered_value(next, 0, pad));
  b.tick(130);
  EXPECT_EQ(1u, log_count("not persistent dropped"));
  b.tick(160);
  EXPECT_EQ(2u, log_count("not persistent dropped"));
  // Rewrites are few: each frees an eighth of the file.
  EXPECT_LT(b.stats().compactions, 60u);

  const std::vector<int> kept = numbers(drain(b));
  ASSERT_GT(kept.size(), 100u);
  EXPECT_EQ(range(0, 100), std::vector<int>(kept.begin(), kept.begin() + 100));
  // After them, the newest values that are not persistent, with no gap and none out of order.
  const int first_simple = kept[100];
  EXPECT_EQ(range(first_simple, next), std::vector<int>(kept.begin() + 100, kept.end()));
}

// With only persistent values left, a persistent value is refused (its log line is read again
// later) and one that is not persistent is dropped, until an upload makes room.
TEST_F(DiskBufferTest, AFileFullOfPersistentValuesRefusesMore) {
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 1 * MB, 100));
  int next = 0;
  while (DISK_APPEND_STORED == b.append(numbered_value(next, 1, 1000))) next++;
  EXPECT_TRUE(b.persistent_blocked());
  EXPECT_EQ(DISK_APPEND_REFUSED, b.append(numbered_value(next, 1, 1000)));
  EXPECT_EQ(DISK_APPEND_DROPPED, b.append(numbered_value(next, 0, 1000)));
  std::vector<BUFFERED_VALUE> batch;
  ASSERT_EQ(SUCCEED, b.next_batch(100, &batch));
  ASSERT_EQ(SUCCEED, b.acknowledge_batch());
  EXPECT_FALSE(b.persistent_blocked());
  EXPECT_EQ(DISK_APPEND_STORED, b.append(numbered_value(next, 1, 1000)));
  EXPECT_EQ(range(100, next + 1), numbers(drain(b)));
  b.tick(1);
  EXPECT_EQ(1u, log_count("1 of the oldest values that are not persistent dropped"));
}

// A smaller limit than the file already holds (the setting was lowered): nothing persistent is
// lost, and the file comes back under the limit as values that are not persistent are dropped.
TEST_F(DiskBufferTest, ALoweredLimitKeepsPersistentValues) {
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 8 * MB, 100));
    append_range(b, 0, 500, 1, 1000);
    append_range(b, 500, 3000, 0, 1000);
  }
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 1 * MB, 100));
  EXPECT_EQ(3000u, b.count());
  ASSERT_EQ(DISK_APPEND_STORED, b.append(numbered_value(3000, 0, 1000)));
  EXPECT_EQ(500u, b.persistent_count());
  EXPECT_LE(b.stats().file_size, 1 * MB);
  const std::vector<int> kept = numbers(drain(b));
  EXPECT_EQ(range(0, 500), std::vector<int>(kept.begin(), kept.begin() + 500));
  EXPECT_EQ(3000, kept.back());
}

// Log items resume from the newest progress of their values still to be delivered.
TEST_F(DiskBufferTest, TheNewestProgressOfEachLogItemIsKept) {
  {
    DISK_BUFFER b;
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
    BUFFERED_VALUE v = numbered_value(0, 1);
    v.key = "delivered";
    v.lastlogsize = 10;
    b.append(v);
    std::vector<BUFFERED_VALUE> batch;
    ASSERT_EQ(SUCCEED, b.next_batch(1, &batch));
    ASSERT_EQ(SUCCEED, b.acknowledge_batch());
    for (int i = 1; i <= 3; i++) {
      v.key = "logrt[/var/log/app.log]";
      v.lastlogsize = 1000u * static_cast<uint64_t>(i);
      v.mtime = 1700000000 + i;
      b.append(v);
    }
    BUFFERED_VALUE simple = numbered_value(9);
    simple.key = "simple";
    simple.lastlogsize = 77;  // a value that is not persistent carries no progress to resume
    b.append(simple);
  }
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 100));
  const std::optional<DISK_PROGRESS> p = b.take_progress("logrt[/var/log/app.log]");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(3000u, p->lastlogsize);
  EXPECT_EQ(1700000003, p->mtime);
  EXPECT_FALSE(b.take_progress("logrt[/var/log/app.log]").has_value());
  EXPECT_FALSE(b.take_progress("delivered").has_value());
  EXPECT_FALSE(b.take_progress("simple").has_value());
}

// A disk that fails closes the buffer with one warning; the newest values it held in memory are
// handed over, and the call that failed says so.
TEST_F(DiskBufferTest, AFailingDiskTurnsToMemory) {
  const struct {
    const char* name;
    FAULT_CALL call;
    int budget;
    size_t expected_memory;
  } cases[] = {
      {"write", FAULT_WRITE, 1, 50},
      {"flush", FAULT_SYNC, 1, 50},
      {"truncate", FAULT_TRUNCATE, 0, 0},
      {"read back", FAULT_READ, 0, 50},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path());
    close_log();
    std::filesystem::remove(log_file_);
    open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log_file_.c_str(), 0);
    FAULTY_FILES files;
    DISK_BUFFER b(files);
    ASSERT_EQ(SUCCEED, b.open(path(), 64 * MB, 50));
    files.call = c.call;
    files.budget = c.budget;
    int rc = SUCCEED;
    std::vector<BUFFERED_VALUE> batch;
    for (int round = 0; round < 10 && SUCCEED == rc; round++) {
      for (int i = 0; i < 100; i++) {
        if (DISK_APPEND_STORED != b.append(numbered_value(round * 100 + i, 0, 1000))) {
          rc = FAIL;
          break;
        }
      }
      if (SUCCEED == rc && FAULT_READ == c.call) rc = b.next_batch(10, &batch);
      if (SUCCEED == rc && FAULT_TRUNCATE == c.call) {
        while (SUCCEED == rc && b.count() > 0) {
          rc = b.next_batch(100, &batch);
          if (SUCCEED == rc) rc = b.acknowledge_batch();
        }
      }
      if (SUCCEED == rc) rc = b.flush();
    }
    EXPECT_FALSE(b.is_open()) << c.name;
    EXPECT_EQ(1u, log_count("values are kept in memory only from now on")) << c.name;
    const std::vector<BUFFERED_VALUE> memory = b.take_memory_values();
    EXPECT_EQ(c.expected_memory, memory.size()) << c.name;
    for (size_t i = 1; i < memory.size(); i++) {
      EXPECT_EQ(number_of(memory[i - 1]) + 1, number_of(memory[i])) << c.name;
    }
    EXPECT_EQ(DISK_APPEND_FAILED, b.append(numbered_value(1)));
  }
}

// A rewrite that cannot take the place of the file leaves the file whole for the next start.
TEST_F(DiskBufferTest, AFailedRewriteKeepsTheFile) {
  FAULTY_FILES files;
  {
    DISK_BUFFER b(files);
    ASSERT_EQ(SUCCEED, b.open(path(), 1 * MB, 10));
    files.call = FAULT_REPLACE;
    int next = 0;
    while (DISK_APPEND_STORED == b.append(numbered_value(next, 0, 1000))) next++;
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(10u, b.take_memory_values().size());
    EXPECT_FALSE(std::filesystem::exists(path("values.buf.tmp")));
  }
  DISK_BUFFER b;
  ASSERT_EQ(SUCCEED, b.open(path(), 1 * MB, 10));
  const std::vector<int> kept = numbers(drain(b));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(range(0, static_cast<int>(kept.size())), kept);
}

}  // namespace
