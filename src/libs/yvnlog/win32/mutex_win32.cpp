// Win32 mutex records: named system mutexes (CreateMutexW), shared with other processes.
#include <windows.h>

#include <mutex>
#include <utility>

#include "yvnbase/wide_utf8.h"
#include "yvnbase/win32/handles.h"
#include "yvnlog/log_platform.h"
#include "yvnlog/mutex_table.h"

struct YVN_MUTEX_IMPL {
  KERNEL_HANDLE handle;

  explicit YVN_MUTEX_IMPL(KERNEL_HANDLE h) : handle(std::move(h)) {}
};

namespace {

using WIN32_MUTEX_TABLE = MUTEX_TABLE<>;

}  // namespace

YVN_MUTEX_IMPL* platform_mutex_create(const char* name, unsigned long* error) {
  std::wstring wide_name = name != nullptr ? utf8_to_wide(name) : std::wstring();
  KERNEL_HANDLE handle(
      CreateMutexW(nullptr, FALSE, wide_name.empty() ? nullptr : wide_name.c_str()));
  if (!handle) {
    *error = GetLastError();
    return nullptr;
  }
  WIN32_MUTEX_TABLE& table = WIN32_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);
  return &table.records.emplace_back(std::move(handle));
}

bool platform_mutex_lock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  // An abandoned mutex (its holder ended without releasing it) is ours now.
  DWORD rc = WaitForSingleObject(mutex->handle.get(), INFINITE);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return true;
  *error = GetLastError();
  return false;
}

bool platform_mutex_unlock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  if (ReleaseMutex(mutex->handle.get())) return true;
  *error = GetLastError();
  return false;
}

bool platform_mutex_destroy(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  WIN32_MUTEX_TABLE& table = WIN32_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.find(mutex);
  if (it == table.records.end()) return true;
  // Closed here rather than by the owner: the caller is told when closing fails.
  bool closed = true;
  if (!CloseHandle(it->handle.release())) {
    *error = GetLastError();
    closed = false;
  }
  table.records.erase(it);
  return closed;
}
