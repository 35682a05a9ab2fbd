// The error texts of a thread are let go of when it ends: each of its buffers is deleted, and
// nothing that was not one of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "../yvnbase/owned_blocks.h"
#include "yvnlog/log.h"

namespace {

TEST(ErrorTextsAtThreadEnd, EachThreadsBuffersAreDeletedAndNothingElse) {
  constexpr int THREADS = 16;
  const size_t foreign_before = foreign_deletes();
  record_deletes();
  std::vector<std::vector<const void*>> buffers(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++) {
    threads.emplace_back([&mine = buffers[i]] {
      // Each text is longer than a string holds in itself, so it has a block of its own. The
      // module's text asks for a system text first; it is taken before the thread's own.
      const char* module = module_error_text(1, "no-such-module.dll");
      const char* c_library = errno_text(EACCES);
      const char* system = system_error_text(5);
      mine = {module, c_library, system};
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(foreign_before, foreign_deletes());
  for (int i = 0; i < THREADS; i++) {
    for (const void* buffer : buffers[i]) {
      EXPECT_TRUE(deleted_since_record(buffer)) << "thread " << i;
    }
  }
}

}  // namespace
