// Windows side of command execution: "cmd /C" started suspended in a job object with standard
// output and standard error on one anonymous pipe; the job is ended before the call returns.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "yvnbase/win32/handles.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/wide.h"
#include "yvnexec/execute.h"
#include "yvnexec/execute_os.h"
#include "yvnlog/log.h"

const char EXECUTE_SHELL_SPECIAL_CHARS[] = "\\'\"`*?[]{}~$!&;()<>|#@%^\n";

namespace {

class HANDLE_PIPE : public OUTPUT_PIPE {
 public:
  explicit HANDLE_PIPE(HANDLE pipe) : pipe_(pipe) {}

  bool peek(size_t* pending) override {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr)) return false;
    *pending = available;
    return true;
  }

  long read(char* buffer, size_t size) override {
    DWORD got = 0;
    if (!ReadFile(pipe_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
      error_ = GetLastError();
      return -1;
    }
    return static_cast<long>(got);
  }

  void idle(int milliseconds) override { Sleep(static_cast<DWORD>(milliseconds)); }

  const char* last_error_text() override { return system_error_text(error_); }

 private:
  HANDLE pipe_;
  DWORD error_ = 0;
};

// Held from the creation of a command's inheritable pipe until the agent has closed its copy of
// the write end. A process created with inheritance on takes every inheritable handle of the
// agent: without this, a command started by another thread in that window would keep this
// command's pipe open, and this call would wait for that other command to end.
std::mutex inheritable_handles_lock;

// A running command's job, as the agent's stop ends it.
class JOB_COMMAND final : public RUNNING_COMMAND {
 public:
  explicit JOB_COMMAND(HANDLE job) : job_(job) {}

 protected:
  void end() override { TerminateJobObject(job_, 0); }

 private:
  HANDLE job_;
};

DWORD wait_milliseconds(int64_t milliseconds) {
  // INFINITE is all bits set; anything at or above it would never end.
  return milliseconds >= static_cast<int64_t>(INFINITE) ? INFINITE - 1
                                                        : static_cast<DWORD>(milliseconds);
}

// What one command holds while it runs, each closed on every path.
struct COMMAND_HANDLES {
  KERNEL_HANDLE read_end;
  KERNEL_HANDLE write_end;
  KERNEL_HANDLE job;
  KERNEL_HANDLE process;
  KERNEL_HANDLE thread;
};

// The pipe the command writes its output and errors into, both ends inheritable; without
// `capture` the command writes to the null device instead. The caller holds
// inheritable_handles_lock. false with the error text set.
bool open_output(bool capture, SECURITY_ATTRIBUTES* security, COMMAND_HANDLES* handles, char* error,
                 size_t max_error_len) {
  if (!CreatePipe(handles->read_end.receive(), handles->write_end.receive(), security, 0)) {
    format_into(error, max_error_len, "unable to create a pipe: %s",
                system_error_text(GetLastError()));
    return false;
  }
  if (capture) return true;
  // Nobody reads the pipe then: a command writing more than it holds would block until the
  // time-out.
  handles->write_end.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       security, OPEN_EXISTING, 0, nullptr));
  if (!handles->write_end) {
    format_into(error, max_error_len, "unable to open the null device: %s",
                system_error_text(GetLastError()));
    return false;
  }
  return true;
}

// Creates the output pipe, the job and the process, suspended, and closes the agent's copy of
// the write end. false with the error text set; nothing has run then.
bool start_suspended(const std::string& command_line, bool capture, COMMAND_HANDLES* handles,
                     char* error, size_t max_error_len) {
  std::wstring wide_command_line = utf8_to_wide(command_line);
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.lpSecurityDescriptor = nullptr;
  security.bInheritHandle = TRUE;

  std::lock_guard<std::mutex> lock(inheritable_handles_lock);
  if (!open_output(capture, &security, handles, error, max_error_len)) return false;
  // Not inheritable: commands started by other threads meanwhile have no use for this one's job.
  handles->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!handles->job) {
    format_into(error, max_error_len, "unable to create a job: %s",
                system_error_text(GetLastError()));
    return false;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = handles->write_end.get();
  startup.hStdError = handles->write_end.get();

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, wide_command_line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &info)) {
    format_into(error, max_error_len, "unable to create process [%s]: %s", command_line.c_str(),
                system_error_text(GetLastError()));
    // The job is empty: closing it is all that is left.
    return false;
  }
  handles->process.reset(info.hProcess);
  handles->thread.reset(info.hThread);
  // The read end reports end of data once the command and all that inherited the handle are
  // done.
  handles->write_end.reset();
  return true;
}

// Puts the process into the job and lets it run. false with the error text set; a process that
// could not be put into the job is ended.
bool run_in_job(const std::string& command_line, const COMMAND_HANDLES& handles, char* error,
                size_t max_error_len) {
  if (!AssignProcessToJobObject(handles.job.get(), handles.process.get())) {
    format_into(error, max_error_len, "unable to assign process [%s] to a job: %s",
                command_line.c_str(), system_error_text(GetLastError()));
    if (!TerminateProcess(handles.process.get(), 0))
      yvn_log(LOG_LEVEL_ERROR, "failed to terminate [%s]: %s", command_line.c_str(),
              system_error_text(GetLastError()));
    return false;
  }
  if (ResumeThread(handles.thread.get()) == static_cast<DWORD>(-1)) {
    format_into(error, max_error_len, "unable to assign process [%s] to a job: %s",
                command_line.c_str(), system_error_text(GetLastError()));
    return false;
  }
  return true;
}

// Collects the output when asked for and waits for the process for what is left of the time-out.
// While it does, the agent's stop may end the job: the pipe and the process end at once.
// SUCCEED, FAIL or TIMEOUT_ERROR.
int collect_and_wait(const COMMAND_HANDLES& handles, std::string* output, int64_t timeout_ms) {
  JOB_COMMAND running(handles.job.get());
  RUNNING_COMMAND_SCOPE listed(running);
  int result = SUCCEED;
  int64_t start = monotonic_ms();
  if (output != nullptr) {
    HANDLE_PIPE pipe(handles.read_end.get());
    result = read_command_output(pipe, *output, timeout_ms);
  }
  if (result != TIMEOUT_ERROR) {
    int64_t left = timeout_ms - elapsed_ms(start);
    if (left > 0 &&
        WaitForSingleObject(handles.process.get(), wait_milliseconds(left)) == WAIT_TIMEOUT)
      result = TIMEOUT_ERROR;
  }
  // Ended by the agent's stop: the caller finishes as after a time-out.
  if (running.ended()) result = TIMEOUT_ERROR;
  return result;
}

}  // namespace

int execute_command(const char* command, std::string* output, char* error, size_t max_error_len,
                    int64_t timeout_ms) {
  const std::string command_line = yvn_format("cmd /C \"%s\"", command);
  COMMAND_HANDLES handles;
  if (!start_suspended(command_line, output != nullptr, &handles, error, max_error_len))
    return FAIL;

  int result = FAIL;
  if (run_in_job(command_line, handles, error, max_error_len))
    result = collect_and_wait(handles, output, timeout_ms);

  handles.process.reset();
  handles.thread.reset();
  // Ends the command and everything it started that still runs, whatever the result.
  if (!TerminateJobObject(handles.job.get(), 0))
    yvn_log(LOG_LEVEL_ERROR, "failed to terminate job [%s]: %s", command_line.c_str(),
            system_error_text(GetLastError()));
  return result;
}

int execute_command_nowait(const char* command) {
  std::string command_line = yvn_format("cmd /C \"%s\"", command);
  std::wstring wide_command_line = utf8_to_wide(command_line);

  STARTUPINFOW startup{};
  GetStartupInfoW(&startup);

  yvn_log(LOG_LEVEL_DEBUG, "%s(): executing [%s]", "yvn_execute_nowait", command_line.c_str());

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, wide_command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &info)) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
            system_error_text(GetLastError()));
    return FAIL;
  }
  // Runs on by itself: no job, no time-out, no output; its handles are not needed.
  const KERNEL_HANDLE process(info.hProcess);
  const KERNEL_HANDLE thread(info.hThread);
  return SUCCEED;
}
