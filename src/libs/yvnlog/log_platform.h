// The operating-system side of the logger: thread ids, local time, files by UTF-8 name, error
// message lookup and the mutex records. One implementation in win32/, one in posix/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "yvnlog/log.h"

long platform_thread_id();
void platform_local_time(LOG_TIME* out);

// fopen by UTF-8 name; the handle is not inherited by child processes. nullptr with errno set.
FILE* platform_fopen(const std::string& path, const char* mode);
// 0 with the size, or -1 with errno set.
int platform_file_size(const std::string& path, uint64_t* size);
// 0, or -1 with errno set.
int platform_remove(const std::string& path);
int platform_rename(const std::string& from, const std::string& to);

// The C library's text for an error number (thread-safe).
std::string platform_strerror(int errnum);
// The system's message text for a code, untrimmed. false with the lookup's own error when the
// system has none.
bool platform_system_message(unsigned long code, std::string* text, unsigned long* lookup_error);
// The same from the message table of a loaded module.
bool platform_module_message(unsigned long message_id, const char* module_name, std::string* text,
                             unsigned long* lookup_error);
unsigned long platform_last_error();
void platform_set_last_error(unsigned long error);

// Mutex records. The platform owns their storage; destroy releases it even when closing fails.
// The failing calls give the system error code.
YVN_MUTEX_IMPL* platform_mutex_create(const char* name, unsigned long* error);
bool platform_mutex_lock(YVN_MUTEX_IMPL* mutex, unsigned long* error);
bool platform_mutex_unlock(YVN_MUTEX_IMPL* mutex, unsigned long* error);
bool platform_mutex_destroy(YVN_MUTEX_IMPL* mutex, unsigned long* error);
