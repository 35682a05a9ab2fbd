// POSIX specifics of command execution: what the shell inherits (descriptors, signals) and that
// no child of the agent is left behind, not even a zombie.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../exec_test_os.h"
#include "../exec_test_util.h"
#include "yvnbase/handles.h"
#include "yvncommon/common.h"
#include "yvnexec/execute.h"

namespace {

using ExecutePosix = EXECUTE_TEST;

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 200 && read_file(path).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !read_file(path).empty();
}

// A descriptor the agent opened without close-on-exec (as a listening socket might be) does not
// reach commands of either kind.
TEST_F(ExecutePosix, CommandsGetOnlyTheStandardDescriptors) {
  const FD_HANDLE stray_file(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(stray_file);
  const int stray = stray_file.get();
  std::string check =
      "if [ -e /proc/$$/fd/" + std::to_string(stray) + " ]; then echo leaked; else echo clean; fi";

  std::string output;
  char error[256];
  EXPECT_EQ(yvn_execute(check.c_str(), &output, error, sizeof(error), 5), SUCCEED);
  EXPECT_EQ(output, "clean\n");

  std::filesystem::path marker = dir() / "nowait.txt";
  std::string nowait_check = "(" + check + ") > " + quoted(marker);
  EXPECT_EQ(yvn_execute_nowait(nowait_check.c_str()), SUCCEED);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read_file(marker), "clean\n");
}

// The standard signals (1 to 31) of a status line "SigXxx:\t<hex mask>" of /proc/<pid>/status.
// glibc's posix_spawn leaves its own two internal signals above them ignored.
std::string standard_signals(const std::string& status_lines) {
  std::string out;
  size_t start = 0;
  while (start < status_lines.size()) {
    size_t end = status_lines.find('\n', start);
    if (end == std::string::npos) end = status_lines.size();
    std::string line = status_lines.substr(start, end - start);
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      unsigned long long mask = std::stoull(line.substr(tab + 1), nullptr, 16);
      out += line.substr(0, tab) + std::to_string(mask & 0x7fffffffull) + "\n";
    }
    start = end + 1;
  }
  return out;
}

// Signals the agent ignores or blocks are back to normal in the command.
TEST_F(ExecutePosix, CommandsStartWithDefaultSignals) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const char* check = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  const char* expected = "SigBlk:0\nSigIgn:0\n";
  std::string output;
  char error[256];
  EXPECT_EQ(yvn_execute(check, &output, error, sizeof(error), 5), SUCCEED);
  EXPECT_EQ(standard_signals(output), expected) << output;

  std::filesystem::path marker = dir() / "nowait.txt";
  std::string nowait_check = std::string(check) + " > " + quoted(marker);
  EXPECT_EQ(yvn_execute_nowait(nowait_check.c_str()), SUCCEED);
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(standard_signals(read_file(marker)), expected) << read_file(marker);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &before, nullptr);
}

// The system refuses an argument of this size. (Not a Windows case: Wine hands such a line on to
// cmd where Windows refuses it.)
TEST_F(ExecutePosix, TooLongCommandLineFailsWithTheReason) {
  std::string command = "echo " + std::string(200000, 'a');
  std::string output = "left over";
  char error[128];
  EXPECT_EQ(yvn_execute(command.c_str(), &output, error, sizeof(error), 5), FAIL);
  EXPECT_TRUE(std::string(error).starts_with("unable to create process [/bin/sh -c \"echo aaa"))
      << error;
  EXPECT_EQ(std::strlen(error), sizeof(error) - 1);
  EXPECT_TRUE(output.empty());
  // The reason is logged as a warning as well.
  EXPECT_NE(log_text().find("unable to create process [/bin/sh -c"), std::string::npos);
}

// After each call the agent has no child at all: the shell of yvn_execute is reaped on every
// result, and yvn_execute_nowait's command is not the agent's child.
TEST_F(ExecutePosix, NoChildIsLeftBehind) {
  struct CASE {
    const char* name;
    std::string command;
    bool nowait;
    int result;
  };
  const CASE cases[] = {
      {"completed", "echo x", false, SUCCEED},
      {"timed out", "sleep 30", false, TIMEOUT_ERROR},
      {"timed out with a background child", "sleep 30 & sleep 30", false, TIMEOUT_ERROR},
      {"detached, still running", "sleep 3", true, SUCCEED},
      {"detached, ended at once", "true", true, SUCCEED},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    char error[256];
    int result = c.nowait ? yvn_execute_nowait(c.command.c_str())
                          : yvn_execute(c.command.c_str(), &output, error, sizeof(error), 1);
    EXPECT_EQ(result, c.result);
    // Give an ended detached command the moment it needs to become a zombie, were it ours.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace

namespace {

// A descendant that leaves the command's process group and session (setsid), with its output
// elsewhere or holding the pipe, still ends with the call, on success as on a time-out.
TEST_F(ExecutePosix, DescendantsThatLeaveTheGroupEndWithTheCall) {
  struct CASE {
    const char* name;
    bool holds_pipe;
    bool detach_twice;  // its parent ends first, so it is an orphan when the call ends
    int result;
  };
  const CASE cases[] = {
      {"own session, output elsewhere", false, false, SUCCEED},
      {"own session, orphaned", false, true, SUCCEED},
      {"own session, holding the pipe (time-out)", true, false, TIMEOUT_ERROR},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path pid_file = dir() / (std::string(c.holds_pipe ? "held" : "free") +
                                              (c.detach_twice ? "2" : "1") + ".pid");
    std::string child = "setsid " + child_command("hold " + quoted(pid_file) + " 79");
    if (!c.holds_pipe) child = discarding_output(child);
    if (c.detach_twice) child = "( " + in_background(child) + " )";
    std::string command = sequence(in_background(child),
                                   sequence(wait_for_file_command(pid_file), echo_command("x")));
    std::string output;
    char error[256];
    EXPECT_EQ(yvn_execute(command.c_str(), &output, error, sizeof(error), 3), c.result);
    std::string text = read_file(pid_file);
    ASSERT_FALSE(text.empty()) << "the descendant did not start";
    long pid = std::stol(text);
    // Gone at once, not after its 79 seconds.
    EXPECT_TRUE(process_ended(pid, 500)) << "pid " << pid;
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child of the agent is left";
  }
}

// Detached commands are not the agent's to end: they keep running after the call.
TEST_F(ExecutePosix, NoWaitCommandsStayDetached) {
  std::filesystem::path pid_file = dir() / "detached.pid";
  ASSERT_EQ(yvn_execute_nowait(child_command("hold " + quoted(pid_file) + " 5").c_str()), SUCCEED);
  ASSERT_TRUE(wait_for_file(pid_file));
  long pid = std::stol(read_file(pid_file));
  // A later call ending its own command leaves the detached one alone.
  std::string output;
  char error[256];
  EXPECT_EQ(yvn_execute("echo x", &output, error, sizeof(error), 3), SUCCEED);
  EXPECT_FALSE(process_ended(pid, 200));
  kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
