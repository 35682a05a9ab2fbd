// The agent's logger (file with rotation, system event log, or standard error) and error texts.
// One logger per process; the file target is serialised by the named mutex "YVN_MUTEX_LOG".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#define YVN_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

constexpr int LOG_LEVEL_EMPTY = 0;
constexpr int LOG_LEVEL_CRITICAL = 1;
constexpr int LOG_LEVEL_ERROR = 2;
constexpr int LOG_LEVEL_WARNING = 3;
constexpr int LOG_LEVEL_DEBUG = 4;
constexpr int LOG_LEVEL_ALWAYS = 127;

constexpr int LOG_TYPE_UNDEFINED = 0;
constexpr int LOG_TYPE_EVENTLOG = 1;
constexpr int LOG_TYPE_FILE = 2;

// Opens the log. `log_file_size_mb` is LogFileSize (0: never rotate). Ends the process with
// status -1 when the file target cannot be set up (see the messages in log.cpp).
void open_log(int type, int level, const char* filename, int log_file_size_mb = 1);
void close_log();

// Writes one record when the level passes (LOG_LEVEL_ALWAYS always does).
void yvn_log(int level, const char* format, ...) YVN_PRINTF(2, 3);
// SUCCEED (0) when a record of this level would be written, else FAIL (-1).
int log_level_enabled(int level);

// "<program name> [<thread id>]: <message>\n" to standard error, flushed.
void yvn_error(const char* format, ...) YVN_PRINTF(1, 2);

// The name yvn_error puts in front of its messages (the executable name).
void set_program_name(std::string_view name);
const std::string& program_name();

// The event source name used by the event-log target (64 bytes at most, "Yelvan Agent" by default).
void set_event_source_name(std::string_view name);
const std::string& event_source_name();

// Id of the calling thread as the log prefix shows it.
long yvn_thread_id();

// "[%d] %s": the C library's error number and text. Per-thread buffer.
const char* errno_text(int errnum);
// "[0x%08lX] <system text>": the text of a Windows error code (on POSIX, of an errno value).
const char* system_error_text(unsigned long error_code);
// As system_error_text, but taken from the message table of a loaded module (Windows only; on
// POSIX the same as system_error_text).
const char* module_error_text(unsigned long message_id, const char* module_name);
// The last system error of the calling thread (GetLastError / errno).
unsigned long last_system_error();

// Named mutex: a named system mutex on Windows, a process-wide mutex elsewhere.
struct YVN_MUTEX_IMPL;
using YVN_MUTEX = YVN_MUTEX_IMPL*;
constexpr YVN_MUTEX YVN_MUTEX_NULL = nullptr;
int mutex_create(YVN_MUTEX* mutex, const char* name);
void mutex_lock_at(const char* file, int line, YVN_MUTEX mutex);
void mutex_unlock_at(const char* file, int line, YVN_MUTEX mutex);
int mutex_destroy(YVN_MUTEX* mutex);
#define mutex_lock(m) mutex_lock_at(__FILE__, __LINE__, (m))
#define mutex_unlock(m) mutex_unlock_at(__FILE__, __LINE__, (m))
