// POSIX side of command execution: "/bin/sh -c" under a keeper process (a child subreaper) with
// standard output and standard error in one pipe; before the call returns the keeper ends the
// shell with every process it started, whatever group or session they moved to.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "yvnbase/handles.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnexec/execute.h"
#include "yvnexec/execute_os.h"
#include "yvnlog/log.h"

extern char** environ;

const char EXECUTE_SHELL_SPECIAL_CHARS[] = "\\'\"`*?[]{}~$!&;()<>|#@\n";

namespace {

constexpr const char* SHELL_PATH = "/bin/sh";

// The command line as messages show it.
std::string shown_command_line(const char* command) {
  return yvn_format("%s -c \"%s\"", SHELL_PATH, command);
}

// What the keeper tells the agent on its report pipe: the shell started (value 0) or could not
// be started (value: errno), and later that the shell has ended.
constexpr char REPORT_STARTED = 'S';
constexpr char REPORT_FAILED = 'E';
constexpr char REPORT_SHELL_ENDED = 'X';
struct KEEPER_REPORT {
  char kind;
  int value;
};

// Everything the keeper needs, prepared before fork: between fork and exec only
// async-signal-safe calls are made (the agent has other threads whose locks may be held).
struct KEEPER_START {
  char* argv[4];
  int output_fd;   // where the shell's standard output and standard error go
  int control_fd;  // read end: a byte, or end of data (the agent closed it or died), says "end"
  int report_fd;   // write end of the reports
  int max_fd;      // bound of the descriptor loops where close_range is missing
  char children_path[64];  // the keeper's /proc/self/task/<pid>/children, filled in the keeper
};

void write_report(int fd, char kind, int value) {
  KEEPER_REPORT report{kind, value};
  while (write(fd, &report, sizeof(report)) < 0 && errno == EINTR) {
  }
}

// Closes (or, with `cloexec`, marks close-on-exec) the descriptors from `low` to `high`.
void close_descriptors(unsigned low, unsigned high, bool cloexec, int max_fd) {
  if (low > high) return;
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, low, high, cloexec ? CLOSE_RANGE_CLOEXEC : 0) == 0) return;
#endif
  for (unsigned fd = low; fd <= high && fd < static_cast<unsigned>(max_fd); ++fd) {
    if (cloexec)
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    else
      close(static_cast<int>(fd));
  }
}

// The keeper holds only its three descriptors beside the standard ones: another command's pipe
// held here would keep that command's output open.
void keep_only(const KEEPER_START& start) {
  int keep[3] = {start.output_fd, start.control_fd, start.report_fd};
  std::sort(keep, keep + 3);
  unsigned from = STDERR_FILENO + 1;
  for (int fd : keep) {
    if (fd >= static_cast<int>(from)) {
      close_descriptors(from, static_cast<unsigned>(fd) - 1, false, start.max_fd);
      from = static_cast<unsigned>(fd) + 1;
    }
  }
  close_descriptors(from, ~0U, false, start.max_fd);
}

[[noreturn]] void exec_shell(const KEEPER_START& start, int exec_status_fd) {
  sigset_t none;
  sigemptyset(&none);
  setpgid(0, 0);
  dup2(start.output_fd, STDOUT_FILENO);
  dup2(STDOUT_FILENO, STDERR_FILENO);
  // Every other descriptor closes at exec (the exec status too, which tells the keeper the exec
  // worked).
  close_descriptors(STDERR_FILENO + 1, ~0U, true, start.max_fd);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(SHELL_PATH, start.argv, environ);
  int err = errno;
  ssize_t ignored = write(exec_status_fd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

void append_number(char*& at, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
}

// SIGKILL to every child of the keeper (listed by the kernel); false when the list cannot be read.
bool kill_listed_children(const KEEPER_START& start) {
  const FD_HANDLE children(open(start.children_path, O_RDONLY | O_CLOEXEC));
  if (!children) return false;
  char buffer[512];
  unsigned long pid = 0;
  bool in_number = false;
  for (;;) {
    ssize_t got = read(children.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + static_cast<unsigned long>(buffer[i] - '0');
        in_number = true;
      } else if (in_number) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) kill(static_cast<pid_t>(pid), SIGKILL);
  return true;
}

// Ends the shell's group and every process that became the keeper's child (as a subreaper the
// keeper receives every orphaned descendant, whatever group or session it moved to), and reaps
// them all. A descendant's children come to the keeper when it dies, before it can be reaped, so
// each round of killing and reaping finds the next generation.
void end_everything(const KEEPER_START& start, pid_t shell) {
  // The shell is not reaped yet, so its process group id cannot belong to anyone else.
  kill(-shell, SIGKILL);
  int rounds_without_list = 0;
  for (;;) {
    bool listed = kill_listed_children(start);
    int status;
    pid_t pid = waitpid(-1, &status, listed ? 0 : WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return;  // no child left
    // Without the kernel's list only the shell's group could be ended: what is left is given a
    // short while to go.
    if (++rounds_without_list > 50) return;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// The process between the agent and the shell: a child subreaper, so that nothing the command
// starts can leave it (Linux's counterpart of the job object). It runs the shell, reports its
// start and its end, and when told to (or when the agent is gone) ends everything that is left.
[[noreturn]] void run_keeper(KEEPER_START& start) {
  // The agent's signal handlers must not run here: signals stay blocked (as the agent blocked
  // them for the fork), and every disposition goes back to the default, so that children are
  // not reaped behind the keeper's back (SIGCHLD ignored).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  keep_only(start);
  char* at = start.children_path;
  for (const char* p = "/proc/self/task/"; *p != '\0'; ++p) *at++ = *p;
  append_number(at, static_cast<unsigned long>(getpid()));
  for (const char* p = "/children"; *p != '\0'; ++p) *at++ = *p;
  *at = '\0';
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_report(start.report_fd, REPORT_FAILED, errno);
    _exit(1);
  }

  int exec_status[2];
  if (pipe2(exec_status, O_CLOEXEC) != 0) {
    write_report(start.report_fd, REPORT_FAILED, errno);
    _exit(1);
  }
  pid_t shell = fork();
  if (shell == 0) exec_shell(start, exec_status[1]);
  int fork_error = errno;
  close(exec_status[1]);
  close(start.output_fd);
  if (shell < 0) {
    write_report(start.report_fd, REPORT_FAILED, fork_error);
    _exit(1);
  }
  // Also here, so that the group exists whichever of the two runs first.
  setpgid(shell, shell);
  int exec_error = 0;
  ssize_t got;
  do {
    got = read(exec_status[0], &exec_error, sizeof(exec_error));
  } while (got < 0 && errno == EINTR);
  close(exec_status[0]);
  if (got == static_cast<ssize_t>(sizeof(exec_error))) {
    int status;
    while (waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
    write_report(start.report_fd, REPORT_FAILED, exec_error);
    _exit(1);
  }
  write_report(start.report_fd, REPORT_STARTED, 0);

  // The shell's end is noticed without reaping it (WNOWAIT), which keeps its group id ours.
  int shell_fd = -1;
#ifdef SYS_pidfd_open
  shell_fd = static_cast<int>(syscall(SYS_pidfd_open, shell, 0));
#endif
  bool shell_ended = false;
  for (;;) {
    pollfd fds[2] = {{start.control_fd, POLLIN, 0}, {shell_fd, POLLIN, 0}};
    bool watch_shell = !shell_ended && shell_fd >= 0;
    int timeout = !shell_ended && shell_fd < 0 ? EXECUTE_POLL_MS : -1;
    int ready = poll(fds, watch_shell ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) break;
    if (!shell_ended) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == shell) {
        shell_ended = true;
        write_report(start.report_fd, REPORT_SHELL_ENDED, 0);
      }
    }
  }
  end_everything(start, shell);
  if (!shell_ended) write_report(start.report_fd, REPORT_SHELL_ENDED, 0);
  _exit(0);
}

// The agent's side of a running command: the keeper process with its control and report pipes.
// Ending it (destructor) tells the keeper to end everything and reaps the keeper; the shell is
// its child, not the agent's.
class KEEPER final : public RUNNING_COMMAND {
 public:
  KEEPER(pid_t pid, FD_HANDLE control, FD_HANDLE reports)
      : pid_(pid), control_(std::move(control)), reports_(std::move(reports)) {}
  ~KEEPER() override {
    control_.reset();
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  KEEPER(const KEEPER&) = delete;
  KEEPER& operator=(const KEEPER&) = delete;

  // The next report within `timeout_ms` (-1: no limit); false on time-out, and with kind 0 when
  // the keeper is gone.
  bool next_report(int64_t timeout_ms, KEEPER_REPORT* report) {
    int64_t start = monotonic_ms();
    for (;;) {
      int64_t left = timeout_ms < 0 ? -1 : timeout_ms - elapsed_ms(start);
      if (timeout_ms >= 0 && left <= 0) return false;
      pollfd p{reports_.get(), POLLIN, 0};
      int ready = poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      ssize_t got;
      do {
        got = read(reports_.get(), report, sizeof(*report));
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof(*report))) *report = KEEPER_REPORT{0, 0};
      return true;
    }
  }

  // Whether the shell ends within `timeout_ms`.
  bool wait_for_exit(int64_t timeout_ms) {
    KEEPER_REPORT report;
    while (next_report(timeout_ms, &report)) {
      if (report.kind == REPORT_SHELL_ENDED || report.kind == 0) return true;
    }
    return false;
  }

 protected:
  void end() override {
    char now = 'x';
    ssize_t ignored = write(control_.get(), &now, 1);
    (void)ignored;
  }

 private:
  pid_t pid_;
  FD_HANDLE control_;
  FD_HANDLE reports_;
};

// Forks with every signal blocked in the calling thread, so that no handler of the agent runs in
// the child before it has reset them; the thread's mask is restored in the agent.
pid_t fork_with_signals_blocked() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  int err = errno;
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// A pipe whose two ends are owned by the caller; false with errno set. Close-on-exec, so that
// commands started at the same time by other threads do not hold it open.
bool open_pipe(FD_HANDLE* read_end, FD_HANDLE* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

int descriptor_bound() {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
             ? static_cast<int>(limit.rlim_cur)
             : 65536;
}
class FD_PIPE : public OUTPUT_PIPE {
 public:
  explicit FD_PIPE(int fd) : fd_(fd) {}

  bool peek(size_t* pending) override {
    for (;;) {
      int waiting = 0;
      if (ioctl(fd_, FIONREAD, &waiting) != 0) return false;
      if (waiting > 0) {
        *pending = static_cast<size_t>(waiting);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = poll(&p, 1, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) {
        *pending = 0;
        return true;
      }
      // Data may have come in after the count was taken; only an empty pipe has ended.
      if (ioctl(fd_, FIONREAD, &waiting) != 0) return false;
      if (waiting > 0) {
        *pending = static_cast<size_t>(waiting);
        return true;
      }
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
      *pending = 0;
      return true;
    }
  }

  long read(char* buffer, size_t size) override {
    ssize_t got;
    do {
      got = ::read(fd_, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error_ = errno;
    return static_cast<long>(got);
  }

  void idle(int milliseconds) override {
    // Wakes as soon as data or the end arrives instead of sleeping the whole interval.
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, milliseconds);
  }

  const char* last_error_text() override { return errno_text(error_); }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace

int execute_command(const char* command, std::string* output, char* error, size_t max_error_len,
                    int64_t timeout_ms) {
  std::string command_line = shown_command_line(command);

  FD_HANDLE read_end, write_end;
  if (!open_pipe(&read_end, &write_end)) {
    format_into(error, max_error_len, "unable to create a pipe: %s", errno_text(errno));
    return FAIL;
  }
  // Without a reader of the pipe, a command writing more than it holds would block until the
  // time-out: its output goes nowhere instead.
  if (output == nullptr) write_end.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
  FD_HANDLE control_read, control_write, report_read, report_write;
  if (!write_end || !open_pipe(&control_read, &control_write) ||
      !open_pipe(&report_read, &report_write)) {
    format_into(error, max_error_len, "unable to create a pipe: %s", errno_text(errno));
    return FAIL;
  }

  char sh[] = "sh";
  char dash_c[] = "-c";
  KEEPER_START start{{sh, dash_c, const_cast<char*>(command), nullptr},
                     write_end.get(),
                     control_read.get(),
                     report_write.get(),
                     descriptor_bound(),
                     {}};
  pid_t pid = fork_with_signals_blocked();
  if (pid == 0) run_keeper(start);
  if (pid < 0) {
    format_into(error, max_error_len, "unable to create process [%s]: %s", command_line.c_str(),
                errno_text(errno));
    return FAIL;
  }
  control_read.reset();
  report_write.reset();
  // From here on the keeper is told to end everything and is reaped on every path.
  KEEPER keeper(pid, std::move(control_write), std::move(report_read));
  // Only the command holds the write end now: end of data means it and all it started are done.
  write_end.reset();

  KEEPER_REPORT started;
  if (!keeper.next_report(-1, &started) || started.kind != REPORT_STARTED) {
    format_into(error, max_error_len, "unable to create process [%s]: %s", command_line.c_str(),
                errno_text(started.kind == REPORT_FAILED ? started.value : ECHILD));
    return FAIL;
  }
  RUNNING_COMMAND_SCOPE listed(keeper);

  int result = SUCCEED;
  int64_t begin = monotonic_ms();
  if (output != nullptr) {
    FD_PIPE pipe(read_end.get());
    result = read_command_output(pipe, *output, timeout_ms);
  }
  if (result != TIMEOUT_ERROR) {
    int64_t left = timeout_ms - elapsed_ms(begin);
    if (left > 0 && !keeper.wait_for_exit(left)) result = TIMEOUT_ERROR;
  }
  // Ended by the agent's stop: the caller finishes as after a time-out.
  if (keeper.ended()) result = TIMEOUT_ERROR;
  return result;
}

namespace {

// Everything the grandchild of yvn_execute_nowait needs, prepared before fork: between fork and
// exec only async-signal-safe calls are made.
struct NOWAIT_START {
  char* argv[4];
  int status_fd;
  int max_fd;
};

[[noreturn]] void exec_detached(const NOWAIT_START& start) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every descriptor above standard error closes at exec (the status pipe included, which tells
  // the agent the exec worked).
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = STDERR_FILENO + 1; fd < start.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(SHELL_PATH, start.argv, environ);
  int err = errno;
  ssize_t ignored = write(start.status_fd, &err, sizeof(err));
  (void)ignored;
  _exit(127);
}

}  // namespace

int execute_command_nowait(const char* command) {
  std::string command_line = shown_command_line(command);
  yvn_log(LOG_LEVEL_DEBUG, "%s(): executing [%s]", "yvn_execute_nowait", command_line.c_str());

  FD_HANDLE status_read, status_write;
  if (!open_pipe(&status_read, &status_write)) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
            errno_text(errno));
    return FAIL;
  }

  char sh[] = "sh";
  char dash_c[] = "-c";
  NOWAIT_START start{
      {sh, dash_c, const_cast<char*>(command), nullptr}, status_write.get(), descriptor_bound()};

  // The command runs in a grandchild: its parent exits at once and is reaped here, so the command
  // belongs to init (or the nearest subreaper) and never becomes a zombie of the agent.
  pid_t middle = fork();
  if (middle < 0) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
            errno_text(errno));
    return FAIL;
  }
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) exec_detached(start);
    if (grandchild < 0) {
      int err = errno;
      ssize_t ignored = write(start.status_fd, &err, sizeof(err));
      (void)ignored;
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  status_write.reset();
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // End of data without a number: the shell was started.
  int err = 0;
  ssize_t got;
  do {
    got = read(status_read.get(), &err, sizeof(err));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(err))) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
            errno_text(err));
    return FAIL;
  }
  return SUCCEED;
}

void resolve_optional_symbols() {}
