// POSIX side of command execution: "/bin/sh -c" in a process group of its own with standard output
// and standard error in one pipe; the group is killed and the shell reaped before the call returns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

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

class SCOPED_FD {
 public:
  explicit SCOPED_FD(int fd = -1) : fd_(fd) {}
  ~SCOPED_FD() { reset(); }
  SCOPED_FD(const SCOPED_FD&) = delete;
  SCOPED_FD& operator=(const SCOPED_FD&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SCOPED_SPAWN_ACTIONS {
 public:
  SCOPED_SPAWN_ACTIONS() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SCOPED_SPAWN_ACTIONS() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SCOPED_SPAWN_ACTIONS(const SCOPED_SPAWN_ACTIONS&) = delete;
  SCOPED_SPAWN_ACTIONS& operator=(const SCOPED_SPAWN_ACTIONS&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SCOPED_SPAWN_ATTR {
 public:
  SCOPED_SPAWN_ATTR() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SCOPED_SPAWN_ATTR() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SCOPED_SPAWN_ATTR(const SCOPED_SPAWN_ATTR&) = delete;
  SCOPED_SPAWN_ATTR& operator=(const SCOPED_SPAWN_ATTR&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// The shell and its process group (the group id is the shell's pid). Ending it kills the whole
// group before the shell is reaped: while the shell is an unreaped child its pid, and so the
// group id, cannot be taken by an unrelated process.
class CHILD_GROUP {
 public:
  CHILD_GROUP(pid_t pid, std::string command_line)
      : pid_(pid), command_line_(std::move(command_line)) {}
  ~CHILD_GROUP() {
    if (kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
      yvn_log(LOG_LEVEL_ERROR, "failed to terminate [%s]: %s", command_line_.c_str(),
              errno_text(errno));
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CHILD_GROUP(const CHILD_GROUP&) = delete;
  CHILD_GROUP& operator=(const CHILD_GROUP&) = delete;

  // Whether the shell ends within `timeout_ms`; it is left unreaped.
  bool wait_for_exit(int64_t timeout_ms) const {
    int64_t start = monotonic_ms();
    // Short naps first: a shell that closed its output usually exits a moment later.
    useconds_t nap_us = 50;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (info.si_pid == pid_) return true;
      } else if (errno != EINTR) {
        return true;  // not our child any more (SIGCHLD ignored): nothing to wait for
      }
      int64_t left = timeout_ms - elapsed_ms(start);
      if (left <= 0) return false;
      useconds_t nap = nap_us;
      if (static_cast<int64_t>(nap) > left * 1000) nap = static_cast<useconds_t>(left * 1000);
      usleep(nap);
      if (nap_us < EXECUTE_POLL_MS * 1000) nap_us *= 2;
      if (nap_us > EXECUTE_POLL_MS * 1000) nap_us = EXECUTE_POLL_MS * 1000;
    }
  }

 private:
  pid_t pid_;
  std::string command_line_;
};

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

// Signals the child starts with: none blocked, every one at its default action (the agent may
// ignore SIGPIPE, and an ignored signal would stay ignored across exec).
void prepare_spawn_attributes(posix_spawnattr_t* attr) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

int execute_command(const char* command, std::string* output, char* error, size_t max_error_len,
                    int64_t timeout_ms) {
  std::string command_line = shown_command_line(command);

  int fds[2];
  // Close-on-exec, so that commands started at the same time by other threads do not hold
  // this pipe open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    format_into(error, max_error_len, "unable to create a pipe: %s", errno_text(errno));
    return FAIL;
  }
  SCOPED_FD read_end(fds[0]);
  SCOPED_FD write_end(fds[1]);

  SCOPED_SPAWN_ACTIONS actions;
  SCOPED_SPAWN_ATTR attr;
  int rc = actions.ok() && attr.ok() ? 0 : ENOMEM;
  // Without a reader of the pipe, a command writing more than it holds would block until the
  // time-out: its output goes nowhere instead.
  if (rc == 0) {
    rc = output != nullptr
             ? posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO)
             : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of the agent (listening sockets, log file) reaches the command.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif
  pid_t pid = -1;
  if (rc == 0) {
    prepare_spawn_attributes(attr.get());
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    rc = posix_spawn(&pid, SHELL_PATH, actions.get(), attr.get(), argv, environ);
  }
  if (rc != 0) {
    format_into(error, max_error_len, "unable to create process [%s]: %s", command_line.c_str(),
                errno_text(rc));
    return FAIL;
  }
  // From here on the shell's group is ended and the shell reaped on every path.
  CHILD_GROUP child(pid, command_line);
  // Only the command holds the write end now: end of data means it and all it started are done.
  write_end.reset();

  int result = SUCCEED;
  int64_t start = monotonic_ms();
  if (output != nullptr) {
    FD_PIPE pipe(read_end.get());
    result = read_command_output(pipe, *output, timeout_ms);
  }
  if (result != TIMEOUT_ERROR) {
    int64_t left = timeout_ms - elapsed_ms(start);
    if (left > 0 && !child.wait_for_exit(left)) result = TIMEOUT_ERROR;
  }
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

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    yvn_log(LOG_LEVEL_WARNING, "failed to create process for [%s]: %s", command_line.c_str(),
            errno_text(errno));
    return FAIL;
  }
  SCOPED_FD status_read(fds[0]);
  SCOPED_FD status_write(fds[1]);

  char sh[] = "sh";
  char dash_c[] = "-c";
  NOWAIT_START start{{sh, dash_c, const_cast<char*>(command), nullptr}, status_write.get(), 0};
  rlimit limit{};
  start.max_fd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;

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
