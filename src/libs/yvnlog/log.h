// The agent's logger (file with rotation, system event log, or standard error) and error texts.
// One logger per process; the file target is serialised by the named mutex "YVN_MUTEX_LOG".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// MinGW formats with its own C99 printf (gnu_printf), not the system's: check against that one.
#if defined(__MINGW_PRINTF_FORMAT)
#define YVN_PRINTF(fmt_index, first_arg) \
  __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_index, first_arg)))
#else
#define YVN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif

constexpr int LOG_LEVEL_EMPTY = 0;
constexpr int LOG_LEVEL_CRITICAL = 1;
constexpr int LOG_LEVEL_ERROR = 2;
constexpr int LOG_LEVEL_WARNING = 3;
constexpr int LOG_LEVEL_DEBUG = 4;
constexpr int LOG_LEVEL_ALWAYS = 127;

constexpr int LOG_TYPE_UNDEFINED = 0;
constexpr int LOG_TYPE_EVENTLOG = 1;
constexpr int LOG_TYPE_FILE = 2;

// Longest log file name accepted by open_log, in bytes.
constexpr size_t LOG_FILENAME_MAX = 2047;
// Records for the event log and standard error are cut to this many bytes (never inside a UTF-8
// sequence); file records are written whole.
constexpr size_t LOG_MESSAGE_MAX = 65535;

// Opens the log. `log_file_size_mb` is LogFileSize (0: never rotate). A file target without a
// name is the event-log target; LOG_TYPE_UNDEFINED only sets the level and keeps standard error.
// With level 0 nothing is opened and LOG_LEVEL_ALWAYS records keep going to standard error. Ends
// the process with status -1 when the file target cannot be set up: "too long path for logfile",
// "unable to create mutex for log file", "unable to open log file [%s]: %s" (standard error).
void open_log(int type, int level, const char* filename, int log_file_size_mb = 1);
// SUCCEED when open_log could open `filename` as the log file (its length, and the file opened
// for appending), else FAIL with open_log's message in *error. Leaves no file behind that was
// not there before.
int check_log_file(const char* filename, std::string* error);

// Before the log is open, records and yvn_error's messages go to standard error, which a process
// started by the service manager does not have. With the early event log on, each of them is also
// reported to the event log under the event source name; once the log file is named, each is also
// appended to it. Both end at open_log. Set by the main thread before any other thread exists.
void enable_early_eventlog();
void set_early_log_file(const std::string& filename);

// Deregisters the event source or destroys the log mutex, and returns the logger to its state
// before open_log (standard error, level 3).
void close_log();

// Writes one record when the level passes (LOG_LEVEL_ALWAYS always does). Safe from any thread;
// file records never interleave.
void yvn_log(int level, const char* format, ...) YVN_PRINTF(2, 3);
// SUCCEED (0) when a record of this level would be written, else FAIL (-1).
int log_level_enabled(int level);
// The current target (LOG_TYPE_*) and configured level.
int log_type();
int log_level();

// "<program name> [<thread id>]: <message>\n" to standard error, flushed.
void yvn_error(const char* format, ...) YVN_PRINTF(1, 2);

// The name yvn_error puts in front of its messages (the executable name).
void set_program_name(std::string_view name);
const std::string& program_name();

// The event source name used by the event-log target ("Yelvan Agent" by default). It lives in a
// 64-byte buffer: longer names are cut to 63 bytes on a character boundary.
void set_event_source_name(std::string_view name);
const std::string& event_source_name();

// Id of the calling thread as the log prefix shows it.
long yvn_thread_id();

// Local time of a record, to the millisecond.
struct LOG_TIME {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};
// The record prefix "%6li:%.4d%.2d%.2d:%.2d%.2d%.2d.%03ld " for a thread id and a time.
std::string log_record_prefix(long thread_id, const LOG_TIME& time);

// "[%d] %s": the C library's error number and text. Per-thread buffer.
const char* errno_text(int errnum);
// "[0x%08lX] <system text>": the text of a Windows error code (on POSIX, of an errno value).
// Per-thread buffer.
const char* system_error_text(unsigned long error_code);
// As system_error_text, but taken from the message table of a loaded module (Windows only; on
// POSIX the same as system_error_text). Per-thread buffer of its own.
const char* module_error_text(unsigned long message_id, const char* module_name);
// The last system error of the calling thread (GetLastError / errno).
unsigned long last_system_error();

// Named mutex: a named system mutex on Windows, a process-wide mutex table by name elsewhere
// (mutexes created with the same name are the same mutex). Both kinds are recursive, and
// unlocking a mutex the thread does not hold fails.
struct YVN_MUTEX_IMPL;
using YVN_MUTEX = YVN_MUTEX_IMPL*;
constexpr YVN_MUTEX YVN_MUTEX_NULL = nullptr;
// SUCCEED, or FAIL after "error on mutex creating: %s" on standard error.
int mutex_create(YVN_MUTEX* mutex, const char* name);
// Wait for / release the mutex; an empty mutex does nothing. A failure writes "[file:'%s',line:%d]
// lock failed: %s" (or "unlock failed") on standard error and ends the process with status -1.
void mutex_lock_at(const char* file, int line, YVN_MUTEX mutex);
void mutex_unlock_at(const char* file, int line, YVN_MUTEX mutex);
// Closes the mutex and empties the record; SUCCEED, or FAIL after "error on mutex destroying: %s".
int mutex_destroy(YVN_MUTEX* mutex);
#define mutex_lock(m) mutex_lock_at(__FILE__, __LINE__, (m))
#define mutex_unlock(m) mutex_unlock_at(__FILE__, __LINE__, (m))
