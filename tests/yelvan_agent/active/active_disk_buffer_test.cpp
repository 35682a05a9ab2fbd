// Tests of the value buffer with BufferFile set: values outlive the thread and go first, in
// batches of BufferSize; log values no longer stop at half of BufferSize; a failing disk hands the
// values to memory; log items resume from the progress the file holds.
#include <string>
#include <vector>

#include "../diskbuf/disk_buffer_test_util.h"
#include "active_test_util.h"

namespace {

using VALUES = std::vector<std::string>;

class ActiveDiskBufferTest : public ACTIVE_TEST {
 protected:
  void SetUp() override {
    ACTIVE_TEST::SetUp();
    base_ = (dir() / "values.buf").string();
  }
  void TearDown() override {
    set_disk_buffer_files(nullptr);
    ACTIVE_TEST::TearDown();
  }
  // A thread's buffer for the server on `port`, with BufferFile set.
  void start_on_disk(unsigned short port) {
    agent_config.buffer_file = base_;
    start();
    open_disk_buffer("127.0.0.1", port);
    ASSERT_TRUE(value_buffer().disk != nullptr);
  }
  // The thread ends, and another one starts on the same file.
  void restart(unsigned short port) {
    free_active_metrics();
    start_on_disk(port);
  }
  std::string file(unsigned short port) const {
    return base_ + ".127.0.0.1_" + std::to_string(port);
  }

  std::string base_;
};

TEST_F(ActiveDiskBufferTest, ValuesOutliveTheThreadAndGoFirstInBatches) {
  agent_config.buffer_size = 4;
  agent_config.buffer_send = 1;
  FAKE_SERVER server;
  const unsigned short port = server.port();
  // The server takes the connection but never answers: nothing is delivered.
  server.set_data_answer("", REPLY_CLOSE);
  start_on_disk(port);
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(SUCCEED, store(("k" + std::to_string(i)).c_str(), "old", port));
    fake_seconds += 1;
  }
  const size_t tried = server.received("agent data").size();
  // Tried once a second while failing, not before every value.
  EXPECT_LE(tried, 10u);
  EXPECT_TRUE(held_values().empty()) << "the values wait on disk, not in memory";

  restart(port);
  EXPECT_EQ(10u, value_buffer().disk->count());
  server.set_data_answer("{\"response\":\"success\"}");
  fake_seconds += 100;
  ASSERT_EQ(SUCCEED, store("new", "1", port));
  while (value_buffer().disk->count() > 0) {
    fake_seconds += 1;
    ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", port));
  }
  const std::vector<std::string> uploads = server.received("agent data");
  ASSERT_EQ(tried + 3, uploads.size());
  EXPECT_EQ((VALUES{"k0=old", "k1=old", "k2=old", "k3=old"}), message_values(uploads[tried]));
  EXPECT_EQ((VALUES{"k4=old", "k5=old", "k6=old", "k7=old"}), message_values(uploads[tried + 1]));
  EXPECT_EQ((VALUES{"k8=old", "k9=old", "new=1"}), message_values(uploads[tried + 2]));
  // With the clock each had when it was taken, before the restart.
  EXPECT_NE(std::string::npos, uploads[tried].find("\"clock\":1700000000,"));
  EXPECT_EQ(16u, std::filesystem::file_size(file(port)));
}

// Log reading is held back in memory once persistent values fill half of the buffer; on disk it
// goes on while the file has room.
TEST_F(ActiveDiskBufferTest, PersistentValuesAreTakenBeyondHalfTheBuffer) {
  agent_config.buffer_size = 4;
  const unsigned short port = closed_port();
  start_on_disk(port);
  for (uint64_t i = 1; i <= 100; i++) {
    ASSERT_EQ(SUCCEED, store_persistent("log[/x]", "line", i * 10, port)) << i;
  }
  EXPECT_TRUE(buffer_takes_persistent());
  EXPECT_EQ(100u, value_buffer().disk->persistent_count());

  free_active_metrics();
  agent_config.buffer_file.reset();
  start();
  EXPECT_EQ(SUCCEED, store_persistent("log[/x]", "line", 10, port));
  EXPECT_EQ(SUCCEED, store_persistent("log[/x]", "line", 20, port));
  EXPECT_FALSE(buffer_takes_persistent());
  EXPECT_EQ(FAIL, store_persistent("log[/x]", "line", 30, port));
}

TEST_F(ActiveDiskBufferTest, AFailingDiskHandsTheValuesToMemory) {
  agent_config.buffer_size = 100;
  agent_config.buffer_send = 1;
  FAULTY_FILES files;
  set_disk_buffer_files(&files);
  FAKE_SERVER server;
  const unsigned short port = server.port();
  server.set_data_answer("", REPLY_CLOSE);
  start_on_disk(port);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(SUCCEED, store(("k" + std::to_string(i)).c_str(), "v", port));
  files.call = FAULT_WRITE;
  tick_value_buffer();
  EXPECT_TRUE(value_buffer().disk == nullptr);
  EXPECT_EQ(1u, count_of(log_text(), "values are kept in memory only from now on"));
  EXPECT_EQ((VALUES{"k0=v", "k1=v", "k2=v", "k3=v", "k4=v"}), held_values());
  // The agent goes on: values are taken and sent from memory.
  ASSERT_EQ(SUCCEED, store("k5", "v", port));
  server.set_data_answer("{\"response\":\"success\"}");
  fake_seconds += 2;
  ASSERT_EQ(SUCCEED, send_buffer("127.0.0.1", port));
  EXPECT_EQ((VALUES{"k0=v", "k1=v", "k2=v", "k3=v", "k4=v", "k5=v"}),
            message_values(server.received("agent data").back()));
}

TEST_F(ActiveDiskBufferTest, AFileThatCannotBeOpenedLeavesTheValuesInMemory) {
  base_ = (dir() / "no such folder" / "values.buf").string();
  agent_config.buffer_file = base_;
  start();
  open_disk_buffer("127.0.0.1", 10051);
  EXPECT_TRUE(value_buffer().disk == nullptr);
  EXPECT_EQ(1u, count_of(log_text(), "cannot open disk buffer \"" + file(10051) + "\": "));
  EXPECT_EQ(SUCCEED, store("a", "1"));
  EXPECT_EQ(VALUES{"a=1"}, held_values());
}

// A log item restarted during an outage goes on after the newest line the file holds, unless the
// server is further on.
TEST_F(ActiveDiskBufferTest, LogItemsResumeFromTheNewestBufferedProgress) {
  const unsigned short port = closed_port();
  start_on_disk(port);
  store_persistent("log[/behind]", "line", 4000, port);
  store_persistent("log[/behind]", "line", 5000, port);
  store_persistent("log[/ahead]", "line", 700, port);
  restart(port);
  const std::string answer =
      "{\"response\":\"success\",\"data\":["
      "{\"key\":\"log[/behind]\",\"delay\":1,\"lastlogsize\":100,\"mtime\":0},"
      "{\"key\":\"log[/ahead]\",\"delay\":1,\"lastlogsize\":9000,\"mtime\":0},"
      "{\"key\":\"log[/other]\",\"delay\":1,\"lastlogsize\":0,\"mtime\":0}]}";
  ASSERT_EQ(SUCCEED, parse_list_of_checks(answer.c_str(), "127.0.0.1", port));
  const std::vector<ACTIVE_CHECK>& checks = active_check_list();
  ASSERT_EQ(3u, checks.size());
  EXPECT_EQ(5000u, checks[0].lastlogsize);
  EXPECT_EQ(0, checks[0].skip_old);
  EXPECT_EQ(9000u, checks[1].lastlogsize);
  EXPECT_EQ(0u, checks[2].lastlogsize);
  EXPECT_EQ(1, checks[2].skip_old);
}

}  // namespace
