// Named mutex tests: same name means same mutex, recursion, empty records, unlock failures.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log_test_util.h"
#include "yvnlog/log.h"

namespace {

// Each thread makes its own record from the shared name, so only the name ties the four together.
// The counter is a plain long, read and written in two steps, so a lock that failed to exclude
// would lose updates and leave the sum below 4 * 2000 = 8000.
TEST(Mutex, RecordsOfOneNameExcludeEachOther) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      YVN_MUTEX mutex = YVN_MUTEX_NULL;
      ASSERT_EQ(mutex_create(&mutex, "YVN_MUTEX_TEST_SHARED"), kSucceed);
      for (int i = 0; i < kRounds; ++i) {
        mutex_lock(mutex);
        long seen = counter;
        counter = seen + 1;
        mutex_unlock(mutex);
      }
      EXPECT_EQ(mutex_destroy(&mutex), kSucceed);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(Mutex, RecursiveAndEmptyRecords) {
  YVN_MUTEX mutex = YVN_MUTEX_NULL;
  mutex_lock(mutex);  // an empty record does nothing
  mutex_unlock(mutex);
  EXPECT_EQ(mutex_destroy(&mutex), kSucceed);

  // The null name stands for a mutex without a name, which must be recursive too.
  for (const char* name : {"YVN_MUTEX_TEST_RECURSIVE", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(mutex_create(&mutex, name), kSucceed);
    ASSERT_NE(mutex, YVN_MUTEX_NULL);
    mutex_lock(mutex);
    mutex_lock(mutex);
    mutex_unlock(mutex);
    mutex_unlock(mutex);
    EXPECT_EQ(mutex_destroy(&mutex), kSucceed);
    // Destroying resets the record, so the next round can create into the same variable.
    EXPECT_EQ(mutex, YVN_MUTEX_NULL);
  }
}

TEST(MutexDeathTest, UnlockWithoutLockEndsTheProcess) {
  // The threadsafe style runs the test again from its start in the child process, so the child
  // creates its own mutex before the failing unlock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  YVN_MUTEX mutex = YVN_MUTEX_NULL;
  ASSERT_EQ(mutex_create(&mutex, "YVN_MUTEX_TEST_UNLOCK"), kSucceed);
  EXPECT_EXIT(mutex_unlock(mutex), exited_with_minus_one,
              "\\[file:'.*mutex_test.cpp',line:.*\\] unlock failed: \\[0x");
  mutex_destroy(&mutex);
}

}  // namespace
