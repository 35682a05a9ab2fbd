// The portable rules of command execution: the output read loop with its limit, NUL and time-out
// rules, and the result handling shared by both platforms.
#include "yvnexec/execute.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnexec/execute_os.h"
#include "yvnlog/log.h"

int64_t monotonic_ms() {
  // A steady clock: a wall clock set back while a command runs must not stretch its time-out.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t elapsed_ms(int64_t start_ms) {
  int64_t elapsed = monotonic_ms() - start_ms;
  return elapsed < 0 ? 0 : elapsed;
}

int read_command_output(OUTPUT_PIPE& pipe, std::string& output, int64_t timeout_ms) {
  int64_t start = monotonic_ms();
  size_t pending = 0;
  bool open = pipe.peek(&pending);
  while (open) {
    if (output.size() + pending >= EXECUTE_OUTPUT_LIMIT) break;
    if (pending > 0) {
      char chunk[EXECUTE_READ_CHUNK + 1];
      long got = pipe.read(chunk, EXECUTE_READ_CHUNK);
      if (got < 0) {
        yvn_log(LOG_LEVEL_ERROR, "cannot read command output: %s", pipe.last_error_text());
        return FAIL;
      }
      chunk[got] = '\0';
      output.append(chunk, std::strlen(chunk));
      pending = 0;
    } else {
      if (elapsed_ms(start) >= timeout_ms) return TIMEOUT_ERROR;
      pipe.idle(EXECUTE_POLL_MS);
    }
    open = pipe.peek(&pending);
    if (!open) pending = 0;
  }
  if (output.size() + pending >= EXECUTE_OUTPUT_LIMIT) {
    yvn_log(LOG_LEVEL_ERROR, "command output exceeded limit of %d KB",
            static_cast<int>(EXECUTE_OUTPUT_LIMIT / 1024));
    return FAIL;
  }
  return SUCCEED;
}

namespace {

// The commands running under yvn_execute, for the agent's stop. The lock also orders a command's
// listing against yvn_execute_end_all, so none started at the same moment escapes it.
struct RUNNING_COMMANDS {
  std::mutex lock;
  std::vector<RUNNING_COMMAND*> commands;
  bool stopping = false;
};

RUNNING_COMMANDS& running_commands() {
  static RUNNING_COMMANDS running;
  return running;
}

bool execute_stopping() {
  RUNNING_COMMANDS& running = running_commands();
  std::lock_guard<std::mutex> guard(running.lock);
  return running.stopping;
}

void release_output(std::string* output) {
  if (output == nullptr) return;
  output->clear();
  output->shrink_to_fit();
}

}  // namespace

RUNNING_COMMAND_SCOPE::RUNNING_COMMAND_SCOPE(RUNNING_COMMAND& command) : command_(command) {
  RUNNING_COMMANDS& running = running_commands();
  std::lock_guard<std::mutex> guard(running.lock);
  running.commands.push_back(&command_);
  if (running.stopping) command_.end_from_outside();
}

RUNNING_COMMAND_SCOPE::~RUNNING_COMMAND_SCOPE() {
  RUNNING_COMMANDS& running = running_commands();
  std::lock_guard<std::mutex> guard(running.lock);
  std::erase(running.commands, &command_);
}

void yvn_execute_end_all() {
  RUNNING_COMMANDS& running = running_commands();
  std::lock_guard<std::mutex> guard(running.lock);
  running.stopping = true;
  for (RUNNING_COMMAND* command : running.commands) {
    if (!command->ended()) command->end_from_outside();
  }
}

void yvn_execute_resume() {
  RUNNING_COMMANDS& running = running_commands();
  std::lock_guard<std::mutex> guard(running.lock);
  running.stopping = false;
}

int yvn_execute(const char* command, std::string* output, char* error, size_t max_error_len,
                int timeout_seconds) {
  // Without a caller buffer the reason is still worth a log record.
  char own_error[1024];
  if (error == nullptr || max_error_len == 0) {
    error = own_error;
    max_error_len = sizeof(own_error);
  }
  error[0] = '\0';
  if (output != nullptr) {
    output->clear();
    output->reserve(EXECUTE_OUTPUT_INITIAL);
  }

  int result;
  if (command == nullptr) {
    copy_bounded(error, "no command to execute", max_error_len);
    result = FAIL;
  } else if (execute_stopping()) {
    // The agent is stopping: nothing new is started, and the caller ends as after a time-out.
    result = TIMEOUT_ERROR;
  } else {
    int64_t timeout_ms = timeout_seconds > 0 ? static_cast<int64_t>(timeout_seconds) * 1000 : 0;
    result = execute_command(command, output, error, max_error_len, timeout_ms);
  }

  if (result == TIMEOUT_ERROR) {
    copy_bounded(error, EXECUTE_TIMEOUT_TEXT, max_error_len);
    release_output(output);
    return TIMEOUT_ERROR;
  }
  if (error[0] != '\0') yvn_log(LOG_LEVEL_WARNING, "%s", error);
  if (result != SUCCEED) release_output(output);
  return result;
}

int yvn_execute_nowait(const char* command) {
  if (command == nullptr) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process: no command to execute");
    return FAIL;
  }
  return execute_command_nowait(command);
}
