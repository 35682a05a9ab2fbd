// yvn_execute and yvn_execute_nowait with real commands through the system interpreter: output
// capture, the output limit, time-outs, children that outlive the interpreter, and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exec_test_os.h"
#include "exec_test_util.h"
#include "yvncommon/common.h"
#include "yvnexec/execute.h"

namespace {

constexpr size_t kLimit = 524288;
constexpr const char* kTimeoutText = "timeout while executing a shell script";
constexpr const char* kLimitLog = "command output exceeded limit of 512 KB";
// Ending the command with all it started (job or process group) is not expected to fail.
constexpr const char* kTerminateFailureLog = "failed to terminate";

using Execute = EXECUTE_TEST;

int64_t seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

long read_pid(const std::filesystem::path& pid_file) {
  std::string text = read_file(pid_file);
  return text.empty() ? 0 : std::stol(text);
}

struct OUTPUT_CASE {
  const char* name;
  std::string command;  // run as given, or "cat" of `file_content` by the helper when empty
  std::string file_content;
  int result;
  std::string output;
  bool limit_logged;
};

TEST_F(Execute, CompletedCommandsGiveTheirOutput) {
  std::string nul_data("ab\0cd\n", 6);
  std::string below_limit(kLimit - 1, 'x');
  std::string at_limit(kLimit, 'y');
  const OUTPUT_CASE cases[] = {
      {"no output", silent_command(), "", SUCCEED, "", false},
      {"one line", echo_command("hello"), "", SUCCEED, "hello\n", false},
      {"standard error", stderr_echo_command("oops"), "", SUCCEED, "oops\n", false},
      {"both streams in order",
       sequence(echo_command("one"), sequence(stderr_echo_command("two"), echo_command("three"))),
       "", SUCCEED, "one\ntwo\nthree\n", false},
      {"exit status is not a failure", sequence(echo_command("x"), "exit 3"), "", SUCCEED, "x\n",
       false},
      {"a NUL byte ends its chunk", "", nul_data, SUCCEED, "ab", false},
      {"one byte below the limit", "", below_limit, SUCCEED, below_limit, false},
      {"at the limit", "", at_limit, FAIL, "", true},
  };
  for (const OUTPUT_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    if (command.empty()) {
      std::filesystem::path file = dir() / "data.bin";
      write_file(file, c.file_content);
      command = child_command("cat " + quoted(file));
    }
    std::string before_log = log_text();
    std::string output = "left over";
    char error[256] = "left over";
    int result = yvn_execute(command.c_str(), &output, error, sizeof(error), 10);
    // When reading stops at the limit, the command may still be blocked writing its last piece
    // into the full pipe (under load, or where the pipe counts a blocked write as pending); it
    // then runs into the time-out, and the result says so instead of FAIL.
    const bool timed_out_at_limit = c.limit_logged && result == TIMEOUT_ERROR;
    EXPECT_EQ(result, timed_out_at_limit ? TIMEOUT_ERROR : c.result);
    EXPECT_STREQ(error, timed_out_at_limit ? "timeout while executing a shell script" : "");
    std::string got = without_cr(output);
    if (c.output.size() > 64)
      EXPECT_TRUE(got == c.output) << "size " << got.size();
    else
      EXPECT_EQ(got, c.output);
    std::string new_log = log_text().substr(before_log.size());
    EXPECT_EQ(new_log.find(kLimitLog) != std::string::npos, c.limit_logged);
    EXPECT_EQ(new_log.find(kTerminateFailureLog), std::string::npos) << new_log;
  }
}

TEST_F(Execute, InterpreterGetsTheCommandTextUnchanged) {
  for (const INTERPRETER_CASE& c : interpreter_cases()) {
    SCOPED_TRACE(c.name);
    std::string output;
    char error[256];
    EXPECT_EQ(yvn_execute(c.command.c_str(), &output, error, sizeof(error), 20), SUCCEED);
    EXPECT_EQ(without_cr(output), c.output);
    EXPECT_STREQ(error, "");
  }
}

struct TIMEOUT_CASE {
  const char* name;
  std::string command;
  std::string file_content;  // for the helper's "cat" when the command is empty
  bool capture;
  bool limit_logged;
};

TEST_F(Execute, TimeOutsDiscardTheOutput) {
  const TIMEOUT_CASE cases[] = {
      {"silent and long", sleep_command(30), "", true, false},
      {"output, then long", sequence(echo_command("partial"), sleep_command(30)), "", true, false},
      {"no output buffer", sleep_command(30), "", false, false},
      // The read stops at the limit; the writer then blocks on the full pipe until the end.
      {"far over the limit", "", std::string(2 * kLimit, 'z'), true, true},
  };
  constexpr int kTimeout = 2;
  for (const TIMEOUT_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = c.command;
    if (command.empty()) {
      std::filesystem::path file = dir() / "big.bin";
      write_file(file, c.file_content);
      command = child_command("cat " + quoted(file));
    }
    std::string before_log = log_text();
    std::string output = "left over";
    char error[256];
    auto start = std::chrono::steady_clock::now();
    int result =
        yvn_execute(command.c_str(), c.capture ? &output : nullptr, error, sizeof(error), kTimeout);
    EXPECT_EQ(result, TIMEOUT_ERROR);
    EXPECT_LE(seconds_since(start), kTimeout + 2);
    EXPECT_STREQ(error, kTimeoutText);
    if (c.capture) {
      EXPECT_TRUE(output.empty());
    } else {
      EXPECT_EQ(output, "left over");
    }
    std::string new_log = log_text().substr(before_log.size());
    EXPECT_EQ(new_log.find(kLimitLog) != std::string::npos, c.limit_logged);
    EXPECT_EQ(new_log.find(kTerminateFailureLog), std::string::npos) << new_log;
  }
}

// Whatever the result, nothing the command started is left running after the call.
TEST_F(Execute, BackgroundChildrenEndWithTheCall) {
  struct CASE {
    const char* name;
    bool holds_pipe;
    int result;
    std::string output;
  };
  const CASE cases[] = {
      // The pipe stays open, so the read goes on until the time-out.
      {"holding the output pipe", true, TIMEOUT_ERROR, ""},
      {"with its output elsewhere", false, SUCCEED, "started\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path pid_file = dir() / (std::string(c.holds_pipe ? "held" : "free") + ".pid");
    std::string child = child_command("hold " + quoted(pid_file) + " 60");
    if (!c.holds_pipe) child = discarding_output(child);
    std::string command = sequence(
        in_background(child), sequence(wait_for_file_command(pid_file), echo_command("started")));
    std::string output;
    char error[256];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(yvn_execute(command.c_str(), &output, error, sizeof(error), 4), c.result);
    EXPECT_LE(seconds_since(start), 4 + 2);
    EXPECT_EQ(without_cr(output), c.output);
    long pid = read_pid(pid_file);
    ASSERT_GT(pid, 0) << "the background child did not start";
    EXPECT_TRUE(process_ended(pid, 5000)) << "pid " << pid;
  }
}

TEST_F(Execute, BadInputEndsWithinTheTimeout) {
  struct CASE {
    const char* name;
    std::string command;
  };
  const CASE cases[] = {
      {"every special character", "\"!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
      {"unbalanced quote", "echo \"unterminated"},
      {"empty", ""},
      {"control characters", "echo a\tb\x01\x1b[0m"},
      {"invalid UTF-8", "echo \xff\xfe\xc3"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    char error[256];
    auto start = std::chrono::steady_clock::now();
    int result = yvn_execute(c.command.c_str(), &output, error, sizeof(error), 3);
    EXPECT_TRUE(result == SUCCEED || result == FAIL || result == TIMEOUT_ERROR) << result;
    EXPECT_LE(seconds_since(start), 3 + 2);
  }
}

// Without an output buffer nobody reads the command's output: a command that writes more than
// a pipe holds must still run to its end rather than block until the time-out.
TEST_F(Execute, UncapturedOutputDoesNotBlockTheCommand) {
  std::filesystem::path file = dir() / "big.bin";
  write_file(file, std::string(2 * kLimit, 'z'));
  char error[256];
  EXPECT_EQ(
      yvn_execute(child_command("cat " + quoted(file)).c_str(), nullptr, error, sizeof(error), 20),
      SUCCEED);
  EXPECT_STREQ(error, "");
}

TEST_F(Execute, MissingOrSmallBuffers) {
  char small[8];
  EXPECT_EQ(yvn_execute(sleep_command(10).c_str(), nullptr, small, sizeof(small), 1),
            TIMEOUT_ERROR);
  EXPECT_STREQ(small, "timeout");

  EXPECT_EQ(yvn_execute(echo_command("x").c_str(), nullptr, nullptr, 0, 5), SUCCEED);
  char untouched = 'u';
  EXPECT_EQ(yvn_execute(echo_command("x").c_str(), nullptr, &untouched, 0, 5), SUCCEED);
  EXPECT_EQ(untouched, 'u');

  std::string output = "left over";
  char error[64];
  EXPECT_EQ(yvn_execute(nullptr, &output, error, sizeof(error), 5), FAIL);
  EXPECT_STREQ(error, "no command to execute");
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(yvn_execute_nowait(nullptr), FAIL);
}

// Commands of several threads at once each get their own output, also while other threads keep
// starting commands that run for longer than these may take: a command started by one thread
// must not hold the pipe of a command of another.
TEST_F(Execute, ConcurrentCallsKeepTheirOutputApart) {
  constexpr int kEchoThreads = 6;
  constexpr int kRounds = 8;
  constexpr int kHolderThreads = 4;
  std::atomic<bool> done{false};
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolderThreads; ++h) {
    holders.emplace_back([&] {
      std::string command = sleep_command(60);
      while (!done) {
        std::string output;
        char error[256];
        yvn_execute(command.c_str(), &output, error, sizeof(error), 3);
      }
    });
  }
  std::vector<std::thread> echoes;
  std::vector<std::string> failures(kEchoThreads);
  for (int t = 0; t < kEchoThreads; ++t) {
    echoes.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string word = "w" + std::to_string(t) + "r" + std::to_string(r);
        std::string output;
        char error[256];
        int result = yvn_execute(echo_command(word).c_str(), &output, error, sizeof(error), 2);
        if (result != SUCCEED || without_cr(output) != word + "\n")
          failures[t] += word + ": result " + std::to_string(result) + " [" + output + "] ";
      }
    });
  }
  for (std::thread& t : echoes) t.join();
  done = true;
  for (std::thread& t : holders) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// The agent's stop ends the commands that are running, with what they started, and their callers
// finish as after a time-out; until commands are allowed again nothing new is started.
TEST_F(Execute, EndAllEndsRunningCommandsLikeATimeOut) {
  // Later tests run commands again, whatever happens here.
  struct RESUME_AT_END {
    ~RESUME_AT_END() { yvn_execute_resume(); }
  } resume_at_end;
  constexpr int kCommands = 3;
  std::vector<std::thread> callers;
  std::vector<int> results(kCommands, SUCCEED);
  std::vector<std::string> errors(kCommands);
  std::vector<std::filesystem::path> pid_files;
  for (int i = 0; i < kCommands; ++i)
    pid_files.push_back(dir() / ("running" + std::to_string(i) + ".pid"));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommands; ++i) {
    callers.emplace_back([&, i] {
      // A background child holding the pipe, and the command itself running for long.
      std::string command = sequence(
          in_background(child_command("hold " + quoted(pid_files[i]) + " 60")), sleep_command(60));
      std::string output;
      char error[256];
      results[i] =
          yvn_execute(command.c_str(), i == 0 ? nullptr : &output, error, sizeof(error), 60);
      errors[i] = error;
    });
  }
  for (const auto& pid_file : pid_files) {
    for (int i = 0; i < 200 && read_file(pid_file).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  yvn_execute_end_all();
  for (std::thread& t : callers) t.join();
  EXPECT_LE(seconds_since(start), 10 + 2) << "the callers waited for their commands";
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(results[i], TIMEOUT_ERROR) << i;
    EXPECT_EQ(errors[i], kTimeoutText) << i;
    long pid = read_pid(pid_files[i]);
    ASSERT_GT(pid, 0) << "background child " << i << " did not start";
    EXPECT_TRUE(process_ended(pid, 2000)) << "pid " << pid;
  }

  // After the stop nothing new starts; once allowed again commands run as before.
  std::filesystem::path marker = dir() / "after-stop.txt";
  std::string output;
  char error[256];
  auto later = std::chrono::steady_clock::now();
  EXPECT_EQ(
      yvn_execute(write_file_command("ran", marker).c_str(), &output, error, sizeof(error), 5),
      TIMEOUT_ERROR);
  EXPECT_LE(seconds_since(later), 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  yvn_execute_resume();
  EXPECT_EQ(yvn_execute(echo_command("again").c_str(), &output, error, sizeof(error), 5), SUCCEED);
  EXPECT_EQ(without_cr(output), "again\n");
}

TEST_F(Execute, NoWaitReturnsAtOnceAndTheCommandRuns) {
  std::filesystem::path marker = dir() / "marker.txt";
  std::string command = sequence(sleep_command(2), write_file_command("done", marker));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(yvn_execute_nowait(command.c_str()), SUCCEED);
  EXPECT_LT(seconds_since(start), 2);
  for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_NE(log_text().find("yvn_execute_nowait(): executing ["), std::string::npos);
}

}  // namespace
