// POSIX side of the logger: thread ids, local time, files, error texts, and the system log as the
// event-log target.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "yvnlog/eventlog_sink.h"
#include "yvnlog/log_platform.h"

namespace {

// Any type other than error and warning is logged as LOG_INFO, so an unknown type is not dropped.
int syslog_priority(int event_type) {
  switch (event_type) {
    case EVENT_TYPE_ERROR:
      return LOG_ERR;
    case EVENT_TYPE_WARNING:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

class SYSLOG_SINK : public EVENTLOG_SINK {
 public:
  ~SYSLOG_SINK() override { deregister(); }

  int register_source(const std::string& source_name) override {
    // Closing comes first because the open log still points into ident_, and the assignment below
    // may move or overwrite that buffer.
    deregister();
    // openlog keeps the pointer: the name must stay put while the log is open.
    ident_ = source_name;
    openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    open_ = true;
    return 0;
  }

  void report(int event_type, const std::string& thread_tag, const std::string& message) override {
    if (!open_) return;
    // The texts go in as arguments to a fixed format, so a percent sign in a message is printed
    // and not read as a conversion.
    syslog(syslog_priority(event_type), "%s%s", thread_tag.c_str(), message.c_str());
  }

  void deregister() override {
    // The flag makes repeated calls harmless: register_source and the destructor both come through
    // here, whether or not a log is open.
    if (!open_) return;
    closelog();
    open_ = false;
  }

 private:
  std::string ident_;
  bool open_ = false;
};

}  // namespace

long platform_thread_id() { return static_cast<long>(gettid()); }

void platform_local_time(LOG_TIME* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  // Division drops the rest: 987654321 ns gives 987, and the result stays within 0 to 999.
  out->millisecond = static_cast<int>(now.tv_nsec / 1000000);
}

FILE* platform_fopen(const std::string& path, const char* mode) {
  // The "e" flag opens with O_CLOEXEC, so programs started by exec do not inherit the log file;
  // "a" becomes "ae".
  std::string with_cloexec = std::string(mode) + "e";
  return std::fopen(path.c_str(), with_cloexec.c_str());
}

int platform_file_size(const std::string& path, uint64_t* size) {
  struct stat st {};
  // On failure *size is left untouched, so callers must check the result before reading it.
  if (stat(path.c_str(), &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int platform_remove(const std::string& path) { return std::remove(path.c_str()); }

// An existing target is replaced, unlike with the Win32 counterpart.
int platform_rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

std::string platform_strerror(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which need not be in buf.
  return strerror_r(errnum, buf, sizeof buf);
}

// This cannot fail, as strerror_r gives a text for unknown numbers too; the lookup error is
// therefore never set.
bool platform_system_message(unsigned long code, std::string* text, unsigned long*) {
  *text = platform_strerror(static_cast<int>(code));
  return true;
}

// The module name is ignored here and the message id is read as an errno value.
bool platform_module_message(unsigned long message_id, const char*, std::string* text,
                             unsigned long* lookup_error) {
  return platform_system_message(message_id, text, lookup_error);
}

unsigned long platform_last_error() { return static_cast<unsigned long>(errno); }
void platform_set_last_error(unsigned long error) { errno = static_cast<int>(error); }

EVENTLOG_SINK& system_eventlog_sink() {
  static SYSLOG_SINK sink;
  return sink;
}
