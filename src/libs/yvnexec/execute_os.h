// The seam between the portable command-execution rules and each platform's processes and pipes:
// the output pipe as the read loop sees it, the read loop itself, and the platform entry points.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Fixed values of command execution.
constexpr size_t EXECUTE_OUTPUT_INITIAL = 4096;
// One read takes at most this many bytes, into a buffer one byte larger for the terminating NUL.
constexpr size_t EXECUTE_READ_CHUNK = 4095;
// Output held plus output pending must stay below this many bytes (512 KB).
constexpr size_t EXECUTE_OUTPUT_LIMIT = 524288;
constexpr int EXECUTE_POLL_MS = 20;
constexpr const char* EXECUTE_TIMEOUT_TEXT = "timeout while executing a shell script";

// The read end of a command's output pipe.
class OUTPUT_PIPE {
 public:
  virtual ~OUTPUT_PIPE() = default;
  // True with the number of bytes waiting (0 while some writer still holds the pipe open and
  // nothing has arrived); false once every writer has closed it and it is drained, or on error.
  virtual bool peek(size_t* pending) = 0;
  // Reads at most `size` bytes; the count read, or -1 (reason in last_error_text).
  virtual long read(char* buffer, size_t size) = 0;
  // Waits one poll interval; may return early when data or the end of data arrives.
  virtual void idle(int milliseconds) = 0;
  // The system's text for the last failed read.
  virtual const char* last_error_text() = 0;
};

// A steady clock in milliseconds, and the milliseconds elapsed since one of its readings (never
// negative).
int64_t monotonic_ms();
int64_t elapsed_ms(int64_t start_ms);

// Appends what the pipe delivers to `output` until every writer has closed it, the output limit
// is reached or `timeout_ms` passes without data. Of each chunk only the part before its first
// NUL byte is kept. SUCCEED; FAIL after logging "cannot read command output: %s" or "command
// output exceeded limit of %d KB"; TIMEOUT_ERROR.
int read_command_output(OUTPUT_PIPE& pipe, std::string& output, int64_t timeout_ms);

// A command that yvn_execute is running, as the agent's stop sees it (yvn_execute_end_all).
class RUNNING_COMMAND {
 public:
  virtual ~RUNNING_COMMAND() = default;
  // Whether the command was ended from outside: its call then returns TIMEOUT_ERROR.
  bool ended() const { return ended_.load(); }
  // Ends the command with everything it started; its caller's read and wait then finish at once.
  // Called at most once, from any thread, under the registry's lock.
  void end_from_outside() {
    ended_ = true;
    end();
  }

 protected:
  virtual void end() = 0;

 private:
  std::atomic<bool> ended_{false};
};

// Lists the command for yvn_execute_end_all while it lives; a command listed after that call is
// ended at once. Unlisted before the command's handles close.
class RUNNING_COMMAND_SCOPE {
 public:
  explicit RUNNING_COMMAND_SCOPE(RUNNING_COMMAND& command);
  ~RUNNING_COMMAND_SCOPE();
  RUNNING_COMMAND_SCOPE(const RUNNING_COMMAND_SCOPE&) = delete;
  RUNNING_COMMAND_SCOPE& operator=(const RUNNING_COMMAND_SCOPE&) = delete;

 private:
  RUNNING_COMMAND& command_;
};

// The platform's part of yvn_execute: creates the pipe and the process (and on Windows the job),
// collects the output into `output` when given, waits for the process for what is left of
// `timeout_ms`, and ends the command with everything it started; while it runs it is listed with
// RUNNING_COMMAND_SCOPE, and one ended from outside gives TIMEOUT_ERROR. Failure texts go into
// `error` (never null, `max_error_len` > 0). SUCCEED, FAIL or TIMEOUT_ERROR; the caller handles the
// time-out text, the warning log and releasing the output.
int execute_command(const char* command, std::string* output, char* error, size_t max_error_len,
                    int64_t timeout_ms);

// The platform's yvn_execute_nowait.
int execute_command_nowait(const char* command);
