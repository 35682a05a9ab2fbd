// The tracking operator new and delete of owned_blocks.h: the live blocks and the record are kept
// in sets that allocate with malloc, under one mutex.
#include "owned_blocks.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Keeps the tracker's own sets away from operator new. Through it, an insert made in take would
// call take again and lock the mutex that this thread already holds.
template <typename T>
struct MALLOC_ALLOCATOR {
  using value_type = T;
  MALLOC_ALLOCATOR() = default;
  template <typename U>
  MALLOC_ALLOCATOR(const MALLOC_ALLOCATOR<U>&) {}
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (nullptr == p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  bool operator==(const MALLOC_ALLOCATOR<U>&) const {
    return true;
  }
};

using BLOCKS = std::unordered_set<const void*, std::hash<const void*>, std::equal_to<const void*>,
                                  MALLOC_ALLOCATOR<const void*>>;

// A block is in `live` from take until give_back. `deleted` grows only while `recording` is on and
// holds bare addresses, not memory that may still be read.
struct TRACKER {
  std::mutex mutex;
  BLOCKS live;
  BLOCKS deleted;
  bool recording = false;
  size_t foreign = 0;
};

// Made on the first allocation, which may come before any static object of the program exists,
// and never destroyed: blocks are deleted until the very end.
TRACKER& tracker() {
  alignas(TRACKER) static unsigned char storage[sizeof(TRACKER)];
  // Placement new builds the tracker inside `storage`, so making it does not itself call the
  // operators below, and no destructor is registered for it.
  static TRACKER* made = ::new (storage) TRACKER();
  return *made;
}

void* take(size_t size) {
  // malloc(0) may return null, which take_or_throw would report as out of memory, so an empty
  // request gets one byte.
  void* block = std::malloc(0 == size ? 1 : size);
  if (nullptr == block) return nullptr;
  TRACKER& t = tracker();
  std::lock_guard lock(t.mutex);
  t.live.insert(block);
  return block;
}

void give_back(void* block) {
  if (nullptr == block) return;
  TRACKER& t = tracker();
  {
    std::lock_guard lock(t.mutex);
    // An address not in `live` is counted and left alone, since passing it to free could corrupt
    // the heap.
    if (0 == t.live.erase(block)) {
      t.foreign++;
      return;
    }
    if (t.recording) t.deleted.insert(block);
  }
  // Freed only after it has left `live`: once free returns, another thread's malloc may get the
  // same address and insert it, and a later erase would drop that new entry.
  std::free(block);
}

void* take_or_throw(size_t size) {
  void* block = take(size);
  if (nullptr == block) throw std::bad_alloc();
  return block;
}

}  // namespace

size_t foreign_deletes() {
  TRACKER& t = tracker();
  std::lock_guard lock(t.mutex);
  return t.foreign;
}

void record_deletes() {
  TRACKER& t = tracker();
  std::lock_guard lock(t.mutex);
  t.deleted.clear();
  t.recording = true;
}

// Goes by address: if a deleted block's memory is handed out again, the answer stays true for the
// new block until the next record_deletes.
bool deleted_since_record(const void* block) {
  TRACKER& t = tracker();
  std::lock_guard lock(t.mutex);
  return t.deleted.count(block) != 0;
}

// The plain, array, sized and nothrow forms share take and give_back, so a block from one of these
// news is known to each delete below.
void* operator new(size_t size) { return take_or_throw(size); }
void* operator new[](size_t size) { return take_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return take(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return take(size); }
void operator delete(void* block) noexcept { give_back(block); }
void operator delete[](void* block) noexcept { give_back(block); }
void operator delete(void* block, size_t) noexcept { give_back(block); }
void operator delete[](void* block, size_t) noexcept { give_back(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { give_back(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { give_back(block); }
