// The compile caches of a thread are let go of when it ends, without deleting anything that was
// not theirs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../yvnbase/owned_blocks.h"
#include "yvnregexp/yvnregexp.h"

namespace {

TEST(RegexpCachesAtThreadEnd, DeleteOnlyWhatTheyHold) {
  constexpr int THREADS = 16;
  const size_t foreign_before = foreign_deletes();
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++) {
    threads.emplace_back([i] {
      // A pattern of each thread's own, longer than a string holds in itself, in both caches.
      const std::string pattern = "(error|warning) number ([0-9]+) of thread " + std::to_string(i);
      const std::string line = "warning number 42 of thread " + std::to_string(i);
      EXPECT_NE(nullptr, regexp_find(line.c_str(), pattern.c_str()));
      EXPECT_EQ("42", regexp_extract(line.c_str(), pattern.c_str(), "\\2").value_or(""));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(foreign_before, foreign_deletes());
}

}  // namespace
