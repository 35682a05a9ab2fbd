// The read buffer and the list of unopenable files of a thread are let go of when it ends,
// without deleting anything that was not theirs.
#include <thread>
#include <vector>

#include "../../libs/yvnbase/owned_blocks.h"
#include "logfiles_test_util.h"

namespace {

class LogStateAtThreadEnd : public LogFilesTest {};

TEST_F(LogStateAtThreadEnd, DeletesOnlyWhatItHolds) {
  write("app.log", "first line\nsecond line\n");
  const size_t foreign_before = foreign_deletes();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([this] {
      // Nothing matches, so no value is handed over: the threads share the recording stand-in.
      LOG_ITEM plain;
      plain.pattern = "not in the file";
      EXPECT_EQ(SUCCEED, plain.read(path("app.log")));
      LOG_ITEM rotated;
      rotated.pattern = plain.pattern;
      EXPECT_EQ(SUCCEED, rotated.rotate_read(1, dir() + "^app\\.log$"));
      EXPECT_GT(rotated.lastlogsize, 0u);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(foreign_before, foreign_deletes());
  EXPECT_TRUE(handed.empty());
}

}  // namespace
