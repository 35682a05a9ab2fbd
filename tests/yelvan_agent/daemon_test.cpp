// Tests of the worker threads: start and wait with exit codes, the stop request waking pauses, and
// the listener's count of consecutive errors.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "yelvan_agent/daemon.h"
#include "yelvan_agent/listener.h"

namespace {

// Every test leaves the agent "running" for the next one.
class Daemon : public ::testing::Test {
 protected:
  void TearDown() override { agent_running = 1; }
};

int return_zero(std::unique_ptr<THREAD_ARGS>) { return 0; }
int return_kind(std::unique_ptr<THREAD_ARGS> args) { return args->kind_number; }
int throw_error(std::unique_ptr<THREAD_ARGS>) { throw std::runtime_error("broken"); }
int throw_other(std::unique_ptr<THREAD_ARGS>) { throw 42; }

int sleep_result = -1;
int sleep_until_stopped(std::unique_ptr<THREAD_ARGS>) {
  sleep_result = agent_sleep(INT_MAX);
  return 0;
}

std::unique_ptr<THREAD_ARGS> make_args(int thread_number, int kind_number) {
  auto args = std::make_unique<THREAD_ARGS>();
  args->thread_number = thread_number;
  args->kind_number = kind_number;
  return args;
}

}  // namespace

TEST_F(Daemon, WaitThreadGivesTheExitCodeAndEmptiesTheEntry) {
  struct CASE {
    THREAD_FUNC func;
    unsigned long code;
  } cases[] = {
      {return_zero, 0},
      {return_kind, 7},
      // What escapes a worker ends only that worker, with exit code 1.
      {throw_error, 1},
      {throw_other, 1},
  };
  for (const CASE& c : cases) {
    std::unique_ptr<AGENT_THREAD> thread = start_thread(c.func, make_args(3, 7));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->thread_number, 3);
    EXPECT_EQ(wait_thread(thread), c.code);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(agent_running, 1);
  }
  std::unique_ptr<AGENT_THREAD> empty;
  EXPECT_EQ(wait_thread(empty), 0u);
}

TEST_F(Daemon, StopRequestWakesEveryPausingWorker) {
  EXPECT_EQ(agent_sleep(1), 1);

  std::vector<std::unique_ptr<AGENT_THREAD>> threads;
  for (int i = 1; i <= 3; i++)
    threads.push_back(start_thread(sleep_until_stopped, make_args(i, i)));
  // Without the wake-up these pauses would last for weeks.
  request_agent_stop();
  for (auto& thread : threads) EXPECT_EQ(wait_thread(thread), 0u);
  EXPECT_EQ(sleep_result, 0);
  EXPECT_EQ(agent_running, 0);
  // Once stopped, a pause returns at once.
  EXPECT_EQ(agent_sleep(INT_MAX), 0);
}

TEST(ListenerErrors, WarningAtThe1002ndConsecutiveErrorAndEvery1002After) {
  int count = 0;
  std::vector<int> warned_at;
  for (int i = 1; i <= 3 * 1002; i++) {
    if (count_listener_error(&count)) warned_at.push_back(i);
  }
  EXPECT_EQ(warned_at, (std::vector<int>{1002, 2004, 3006}));
  EXPECT_EQ(count, 0);
}
