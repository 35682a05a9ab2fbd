// The per-thread tables of thread objects: the slots an object was made for, in the order of
// making, with the call that destroys each.
#include "yvnbase/thread_object.h"

#include <atomic>
#include <vector>

#include "yvnbase/thread_object_platform.h"

struct THREAD_OBJECTS {
  struct ENTRY {
    size_t slot;
    void* object;
    void (*destroy)(void*);
  };
  // A handful per thread: a scan is quicker than any map.
  std::vector<ENTRY> entries;
};

size_t thread_object_new_slot() {
  static std::atomic<size_t> next{0};
  return next++;
}

void* thread_object_find(size_t slot) {
  const THREAD_OBJECTS* table = platform_thread_objects();
  if (nullptr == table) return nullptr;
  for (const THREAD_OBJECTS::ENTRY& entry : table->entries) {
    if (entry.slot == slot) return entry.object;
  }
  return nullptr;
}

void thread_object_keep(size_t slot, void* object, void (*destroy)(void*)) {
  THREAD_OBJECTS* table = platform_thread_objects();
  if (nullptr == table) {
    auto made = std::make_unique<THREAD_OBJECTS>();
    made->entries.push_back({slot, object, destroy});
    platform_keep_thread_objects(made.release());
    return;
  }
  table->entries.push_back({slot, object, destroy});
}

void release_thread_objects(THREAD_OBJECTS* table) {
  std::unique_ptr<THREAD_OBJECTS> owned(table);
  while (!owned->entries.empty()) {
    const THREAD_OBJECTS::ENTRY entry = owned->entries.back();
    owned->entries.pop_back();
    entry.destroy(entry.object);
  }
}
