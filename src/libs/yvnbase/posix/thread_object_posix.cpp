// Thread objects on POSIX: the C library runs the destructors of thread_local objects at the end
// of their thread (and of the main thread at exit) while their storage is still the thread's, so
// the table's owner is one.
#include <utility>

#include "yvnbase/thread_object_platform.h"

namespace {

struct TABLE_OWNER {
  THREAD_OBJECTS* table = nullptr;
  ~TABLE_OWNER() {
    if (nullptr != table) release_thread_objects(std::exchange(table, nullptr));
  }
};

thread_local TABLE_OWNER owner;

}  // namespace

THREAD_OBJECTS* platform_thread_objects() { return owner.table; }

void platform_keep_thread_objects(THREAD_OBJECTS* table) { owner.table = table; }
