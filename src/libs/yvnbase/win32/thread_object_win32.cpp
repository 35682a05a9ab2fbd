// Thread objects on Windows: each thread's table sits in a fiber-local slot, whose callback the
// system runs when the thread ends, after the C++ runtime's own end-of-thread work and before the
// thread counts as ended.
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "yvnbase/thread_object_platform.h"

namespace {

// Set when exit() begins. The system also runs the callback for the thread that ends the process,
// after the C runtime may have let go of its heap; the tables then go with the process.
std::atomic<bool> process_ending{false};

void WINAPI thread_ended(void* table) {
  if (nullptr == table || process_ending.load()) return;
  release_thread_objects(static_cast<THREAD_OBJECTS*>(table));
}

DWORD table_index() {
  static const DWORD index = [] {
    const DWORD made = FlsAlloc(thread_ended);
    if (FLS_OUT_OF_INDEXES != made) std::atexit([] { process_ending = true; });
    return made;
  }();
  return index;
}

// A table the fiber-local slot could not take; it is never released. A plain pointer, which the
// runtime has nothing to destroy of.
thread_local THREAD_OBJECTS* unreleased = nullptr;

}  // namespace

THREAD_OBJECTS* platform_thread_objects() {
  // Callers look up their object between a failing call and reading its error.
  const DWORD saved = GetLastError();
  THREAD_OBJECTS* table = unreleased;
  if (const DWORD index = table_index(); FLS_OUT_OF_INDEXES != index) {
    if (void* kept = FlsGetValue(index)) table = static_cast<THREAD_OBJECTS*>(kept);
  }
  SetLastError(saved);
  return table;
}

void platform_keep_thread_objects(THREAD_OBJECTS* table) {
  const DWORD saved = GetLastError();
  const DWORD index = table_index();
  if (FLS_OUT_OF_INDEXES == index || !FlsSetValue(index, table)) unreleased = table;
  SetLastError(saved);
}
