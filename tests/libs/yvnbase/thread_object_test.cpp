// Thread objects: one per thread and declaration, made on first use, destroyed once and whole when
// their thread ends (before the join returns), the most recently made first.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "yvnbase/thread_object.h"

namespace {

constexpr uint64_t MARK = 0x5eed5eed5eed5eedULL;

// What the destructors saw, in their order.
std::mutex seen_mutex;
std::vector<std::string> seen;

void record(const std::string& what) {
  std::lock_guard lock(seen_mutex);
  seen.push_back(what);
}

// Filled with MARK while it lives: a destructor that runs on storage already freed (and reused,
// or overwritten by the allocator's own bookkeeping) finds the marks gone.
struct MARKED {
  std::array<uint64_t, 6> marks;
  std::string name = "unnamed";
  MARKED() { marks.fill(MARK); }
  ~MARKED() {
    bool whole = true;
    for (uint64_t m : marks) whole = whole && MARK == m;
    record(name + (whole ? " whole" : " damaged"));
    marks.fill(0);
  }
};

THREAD_OBJECT<MARKED> first;
THREAD_OBJECT<MARKED> second;

class ThreadObject : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(seen_mutex);
    seen.clear();
  }
  static std::vector<std::string> destroyed() {
    std::lock_guard lock(seen_mutex);
    return seen;
  }
};

TEST_F(ThreadObject, DestroyedWholeOnceWhenItsThreadEndsLatestFirst) {
  std::thread worker([] {
    first.get().name = "first";
    second.get().name = "second";
    // Later uses find the same objects.
    EXPECT_EQ(&first.get(), &first.get());
    EXPECT_EQ("first", first.get().name);
    EXPECT_EQ(std::vector<std::string>{}, destroyed());
  });
  worker.join();
  EXPECT_EQ((std::vector<std::string>{"second whole", "first whole"}), destroyed());
}

TEST_F(ThreadObject, EveryThreadHasItsOwn) {
  constexpr int THREADS = 8;
  std::vector<MARKED*> objects(THREADS);
  std::vector<std::thread> workers;
  for (int i = 0; i < THREADS; i++) {
    workers.emplace_back([i, &objects] {
      MARKED& mine = first.get();
      EXPECT_EQ("unnamed", mine.name);  // nobody else's
      mine.name = "thread " + std::to_string(i);
      {
        std::lock_guard lock(seen_mutex);
        objects[i] = &mine;
      }
      // Keeps its object alive until every thread has one, so no address is reused.
      while (true) {
        {
          std::lock_guard lock(seen_mutex);
          if (std::count(objects.begin(), objects.end(), nullptr) == 0) break;
        }
        std::this_thread::yield();
      }
      EXPECT_EQ("thread " + std::to_string(i), first.get().name);
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<std::string> got = destroyed();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < THREADS; i++) want.push_back("thread " + std::to_string(i) + " whole");
  EXPECT_EQ(want, got);
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects.end(), std::adjacent_find(objects.begin(), objects.end()));
}

TEST_F(ThreadObject, AThreadThatNeverAsksMakesNone) {
  std::thread([] {}).join();
  std::thread([] { second.get().name = "only second"; }).join();
  EXPECT_EQ(std::vector<std::string>{"only second whole"}, destroyed());
}

}  // namespace
