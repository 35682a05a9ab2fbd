// Win32 mutex records: named system mutexes (CreateMutexW), shared with other processes.
#include <windows.h>

#include <mutex>

#include "yvnbase/wide_utf8.h"
#include "yvnlog/log_platform.h"
#include "yvnlog/mutex_table.h"

// Owns one system handle and closes it on destruction. Copying is deleted because a copy would
// close the same handle again.
struct YVN_MUTEX_IMPL {
  HANDLE handle = nullptr;

  explicit YVN_MUTEX_IMPL(HANDLE h) : handle(h) {}
  ~YVN_MUTEX_IMPL() {
    if (handle != nullptr) CloseHandle(handle);
  }
  YVN_MUTEX_IMPL(const YVN_MUTEX_IMPL&) = delete;
  YVN_MUTEX_IMPL& operator=(const YVN_MUTEX_IMPL&) = delete;
};

namespace {

using WIN32_MUTEX_TABLE = MUTEX_TABLE<>;

}  // namespace

YVN_MUTEX_IMPL* platform_mutex_create(const char* name, unsigned long* error) {
  std::wstring wide_name = name != nullptr ? utf8_to_wide(name) : std::wstring();
  // A name that already exists yields a handle to the existing mutex, which counts as success.
  // FALSE means the creator does not hold it yet and must lock it like everyone else.
  HANDLE handle = CreateMutexW(nullptr, FALSE, wide_name.empty() ? nullptr : wide_name.c_str());
  if (handle == nullptr) {
    *error = GetLastError();
    return nullptr;
  }
  WIN32_MUTEX_TABLE& table = WIN32_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);
  // List nodes do not move, so this address stays valid as the handle until the record is erased.
  return &table.records.emplace_back(handle);
}

// The table lock is not taken, so a thread that waits here does not hold up creating or destroying
// other mutexes.
bool platform_mutex_lock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  // An abandoned mutex (its holder ended without releasing it) is ours now.
  DWORD rc = WaitForSingleObject(mutex->handle, INFINITE);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return true;
  *error = GetLastError();
  return false;
}

bool platform_mutex_unlock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  // Fails when the calling thread does not own the mutex.
  if (ReleaseMutex(mutex->handle)) return true;
  *error = GetLastError();
  return false;
}

bool platform_mutex_destroy(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  WIN32_MUTEX_TABLE& table = WIN32_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.find(mutex);
  // The search compares addresses without reading through the handle; one that is not in the table
  // counts as already destroyed.
  if (it == table.records.end()) return true;
  bool closed = true;
  if (!CloseHandle(it->handle)) {
    *error = GetLastError();
    closed = false;
  }
  // Erasing runs the record's destructor, which would close the handle a second time if it were
  // not null.
  it->handle = nullptr;
  table.records.erase(it);
  return closed;
}
