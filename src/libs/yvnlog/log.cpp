// The logger: level filter, the file target with size-based rotation, the event-log target and
// standard error. Logger state is set by open_log/close_log before and after the worker threads
// and only read in between; file records are serialised by the mutex "YVN_MUTEX_LOG".
#include "yvnlog/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "yvnbase/handles.h"
#include "yvnlog/eventlog_sink.h"
#include "yvnlog/log_platform.h"

namespace {

// Filters records by level, formats them and sends them to the one target open_log chose. yvn_log
// hands file records to write_file_record, which rotates and appends under the mutex, event
// records to the sink, and the others to standard error. yvn_error goes to standard error whatever
// the level or target, so open_log can use it before a target exists. close_log releases what the
// target holds and puts the default state back.
constexpr int LOG_SUCCEED = 0;
constexpr int LOG_FAIL = -1;
constexpr size_t EVENT_SOURCE_NAME_MAX = 63;
constexpr const char* LOG_MUTEX_NAME = "YVN_MUTEX_LOG";

// The defaults are the closed state: close_log assigns a fresh object, so a new field needs a
// default that is right for a closed logger.
struct LOGGER_STATE {
  int type = LOG_TYPE_UNDEFINED;
  int level = LOG_LEVEL_WARNING;
  std::string filename;
  uint64_t rotate_size = 0;  // bytes; 0: never rotate
  YVN_MUTEX mutex = YVN_MUTEX_NULL;
  EVENTLOG_SINK* sink = nullptr;  // the registered sink of the event-log target
};

LOGGER_STATE logger;
EVENTLOG_SINK* test_sink = nullptr;

// Where records go besides standard error before open_log (see enable_early_eventlog).
struct EARLY_TARGETS {
  EVENTLOG_SINK* sink = nullptr;  // registered under the event source name
  std::string filename;
};
EARLY_TARGETS early;
std::string program = "yelvan_vadido";
std::string event_source = "Yelvan Agent";

// Logging must not change the error a caller is about to report.
class ERROR_KEEPER {
 public:
  ERROR_KEEPER() : errno_(errno), system_(platform_last_error()) {}
  ~ERROR_KEEPER() {
    // errno goes last, because setting the system error may change it; on POSIX the two are the
    // same value.
    platform_set_last_error(system_);
    errno = errno_;
  }
  ERROR_KEEPER(const ERROR_KEEPER&) = delete;
  ERROR_KEEPER& operator=(const ERROR_KEEPER&) = delete;

 private:
  int errno_;
  unsigned long system_;
};

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and `args` stays fresh for the
  // real pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers both a formatting error (negative) and an empty result.
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  // The size includes the terminator, which lands on the string's own one.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// Declared apart from the definition to carry the attribute that lets the compiler check the
// arguments against the format.
std::string format_text(const char* fmt, ...) YVN_PRINTF(1, 2);
std::string format_text(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

// Length of the longest prefix of at most `max` bytes that does not end inside a UTF-8 sequence.
size_t utf8_cut(std::string_view text, size_t max) {
  // Past this test text[max] exists; it is the first byte to be dropped.
  if (text.size() <= max) return text.size();
  size_t n = max;
  // A UTF-8 sequence has at most three continuation bytes, so three steps back reach its first
  // byte. Cutting 'a' plus a two-byte character at 2 finds a continuation byte at 2, steps to the
  // lead byte at 1 and keeps only the 'a'.
  for (int back = 0; back < 3 && n > 0; ++back) {
    if ((static_cast<unsigned char>(text[n]) & 0xC0) != 0x80) break;
    --n;
  }
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return max;  // not UTF-8: plain cut
  return n;
}

const char* console_prefix(int level) {
  switch (level) {
    case LOG_LEVEL_CRITICAL:
      return "ERROR: ";
    case LOG_LEVEL_ERROR:
      return "Error: ";
    case LOG_LEVEL_WARNING:
      return "Warning: ";
    case LOG_LEVEL_DEBUG:
      return "DEBUG: ";
    default:
      return "";
  }
}

bool level_passes(int level) {
  // Tested first so that these records pass even when the configured level is 0.
  if (level == LOG_LEVEL_ALWAYS) return true;
  // Lower numbers are more severe: at level 3, records of levels 1 to 3 pass and 4 does not. A
  // record level of 0 or below is refused.
  return logger.level != LOG_LEVEL_EMPTY && level > LOG_LEVEL_EMPTY && level <= logger.level;
}

std::string prefix_now() {
  LOG_TIME now{};
  platform_local_time(&now);
  return log_record_prefix(platform_thread_id(), now);
}

std::string thread_tag() { return format_text("[%li]: ", platform_thread_id()); }

// One write per line, so that a reader never sees half a record.
void write_line(FILE* f, const std::string& message) {
  std::string line = prefix_now();
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
}

// A record made before open_log, where a service's administrator can read it. `message` carries no
// level prefix: the event type and the file record say enough.
void write_early_record(int event_type, const std::string& message) {
  if (logger.type != LOG_TYPE_UNDEFINED) return;
  if (early.sink != nullptr) early.sink->report(event_type, thread_tag(), message);
  if (!early.filename.empty()) {
    if (FILE_HANDLE f{platform_fopen(early.filename, "a")}) write_line(f.get(), message);
  }
}

void write_error_line(std::string_view message) {
  std::string line = format_text("%s [%li]: ", program.c_str(), platform_thread_id());
  // The message is already formatted and is appended as it is, so percent signs in it are not read
  // as a format.
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Called with the log mutex held.
void rotate_log_file() {
  if (logger.rotate_size == 0) return;
  uint64_t size = 0;
  // The size is checked before the new record is added, so a file can pass the limit by its last
  // record and is rotated on the next one. A file whose size cannot be read is left alone.
  if (platform_file_size(logger.filename, &size) != 0 || size <= logger.rotate_size) return;

  // The full name: a shortened one could name (and delete) some other file.
  std::string old_name = logger.filename + ".old";
  // The result does not matter: there may be no old file, and a real obstacle shows up in the
  // rename.
  platform_remove(old_name);
  if (platform_rename(logger.filename, old_name) == 0) return;

  // Saved at once, since opening the file below may change errno.
  int rename_error = errno;
  // Mode "w" empties the file, so it cannot keep growing when the rename fails. The two lines that
  // follow go through write_line because yvn_log would enter the rotation again.
  FILE_HANDLE f(platform_fopen(logger.filename, "w"));
  if (!f) return;
  write_line(f.get(),
             format_text("cannot rename log file \"%s\" to \"%s\": %s", logger.filename.c_str(),
                         old_name.c_str(), errno_text(rename_error)));
  write_line(f.get(),
             format_text("Logfile \"%s\" size reached configured limit LogFileSize. Renaming "
                         "the logfile to \"%s\" and starting a new logfile failed. The logfile "
                         "was truncated and started from beginning.",
                         logger.filename.c_str(), old_name.c_str()));
}

void write_file_record(const std::string& message) {
  // Size check, rename and append form one step under this lock; otherwise two writers could both
  // rotate, and the second would delete the file the first had just kept.
  mutex_lock(logger.mutex);
  rotate_log_file();
  // A log file that cannot be opened loses the record: there is nowhere to say so.
  if (FILE_HANDLE f{platform_fopen(logger.filename, "a")}) write_line(f.get(), message);
  mutex_unlock(logger.mutex);
}

}  // namespace

std::string log_record_prefix(long thread_id, const LOG_TIME& t) {
  // The thread id is padded to six places, so 42 gives four blanks first, and 7 milliseconds give
  // "007".
  return format_text("%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld ", thread_id, t.year, t.month, t.day,
                     t.hour, t.minute, t.second, static_cast<long>(t.millisecond));
}

int event_type_of_level(int level) {
  switch (level) {
    case LOG_LEVEL_CRITICAL:
    case LOG_LEVEL_ERROR:
      return EVENT_TYPE_ERROR;
    case LOG_LEVEL_WARNING:
      return EVENT_TYPE_WARNING;
    default:
      return EVENT_TYPE_INFORMATION;
  }
}

EVENTLOG_SINK* set_eventlog_sink_for_tests(EVENTLOG_SINK* sink) {
  EVENTLOG_SINK* before = test_sink;
  test_sink = sink;
  return before;
}

namespace {

void end_early_targets() {
  if (early.sink != nullptr) early.sink->deregister();
  early = EARLY_TARGETS{};
}

}  // namespace

void enable_early_eventlog() {
  if (early.sink != nullptr) return;
  early.sink = test_sink != nullptr ? test_sink : &system_eventlog_sink();
  early.sink->register_source(event_source);
}

void set_early_log_file(const std::string& filename) {
  if (early.sink != nullptr) early.filename = filename;
}

int check_log_file(const char* filename, std::string* error) {
  if (std::strlen(filename) > LOG_FILENAME_MAX) {
    *error = "too long path for logfile";
    return LOG_FAIL;
  }
  uint64_t size = 0;
  const bool existed = platform_file_size(filename, &size) == 0;
  FILE_HANDLE f(platform_fopen(filename, "a"));
  if (!f) {
    int open_errno = errno;
    *error = format_text("unable to open log file [%s]: %s", filename, errno_text(open_errno));
    return LOG_FAIL;
  }
  f.reset();
  if (!existed) platform_remove(filename);
  return LOG_SUCCEED;
}

void open_log(int type, int level, const char* filename, int log_file_size_mb) {
  if (logger.type != LOG_TYPE_UNDEFINED) close_log();

  logger.level = level;
  if (level == LOG_LEVEL_EMPTY) return;

  if (type == LOG_TYPE_FILE && filename != nullptr && *filename != '\0') {
    if (std::strlen(filename) > LOG_FILENAME_MAX) {
      yvn_error("too long path for logfile");
      std::exit(-1);
    }
    if (mutex_create(&logger.mutex, LOG_MUTEX_NAME) != LOG_SUCCEED) {
      yvn_error("unable to create mutex for log file");
      std::exit(-1);
    }
    FILE_HANDLE f(platform_fopen(filename, "a"));
    if (!f) {
      int error = errno;
      yvn_error("unable to open log file [%s]: %s", filename, errno_text(error));
      std::exit(-1);
    }
    logger.filename = filename;
    logger.rotate_size =
        log_file_size_mb > 0 ? static_cast<uint64_t>(log_file_size_mb) * 1048576u : 0;
    logger.type = LOG_TYPE_FILE;
    // The log says the rest itself; until here its own failures went to the early targets.
    end_early_targets();
    return;
  }

  if (type == LOG_TYPE_FILE || type == LOG_TYPE_EVENTLOG) {
    logger.sink = test_sink != nullptr ? test_sink : &system_eventlog_sink();
    // Without a registered source the sink drops the records, as the event log API does.
    end_early_targets();
    logger.sink->register_source(event_source);
    logger.type = LOG_TYPE_EVENTLOG;
  }
}

void close_log() {
  // The target is released before the state is reset, since the sink pointer and the mutex are
  // held only there.
  if (logger.type == LOG_TYPE_EVENTLOG && logger.sink != nullptr) logger.sink->deregister();
  if (logger.type == LOG_TYPE_FILE) mutex_destroy(&logger.mutex);
  logger = LOGGER_STATE{};
}

int log_type() { return logger.type; }
int log_level() { return logger.level; }

// Returns 0 for an enabled level, so compare the result with 0 and do not use it as a truth value.
int log_level_enabled(int level) { return level_passes(level) ? LOG_SUCCEED : LOG_FAIL; }

void yvn_log(int level, const char* format, ...) {
  if (!level_passes(level)) return;
  ERROR_KEEPER keep;

  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);

  if (logger.type == LOG_TYPE_FILE) {
    write_file_record(message);
    return;
  }

  message.resize(utf8_cut(message, LOG_MESSAGE_MAX));
  if (logger.type == LOG_TYPE_EVENTLOG) {
    logger.sink->report(event_type_of_level(level), thread_tag(), message);
    return;
  }
  write_early_record(event_type_of_level(level), message);
  message.insert(0, console_prefix(level));
  write_error_line(message);
}

void yvn_error(const char* format, ...) {
  ERROR_KEEPER keep;
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  write_early_record(EVENT_TYPE_ERROR, message);
  write_error_line(message);
}

void set_program_name(std::string_view name) { program = name; }
const std::string& program_name() { return program; }

void set_event_source_name(std::string_view name) {
  // The name is handed to the sink in open_log, so a change made while the event log is open
  // counts from the next open_log.
  event_source = name.substr(0, utf8_cut(name, EVENT_SOURCE_NAME_MAX));
}
const std::string& event_source_name() { return event_source; }

long yvn_thread_id() { return platform_thread_id(); }
