// Objects each thread has its own of, made on first use and destroyed when that thread ends. The
// per-thread tables are reached only by their own thread, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <memory>

// Use this instead of a thread_local variable whose type has a destructor. The MinGW runtime lets
// go of a thread's thread_local storage before it runs the destructors of the objects in it, so
// those destructors read and free memory that may already belong to another thread's allocation.
// Here the objects live on the heap, and the system's own end-of-thread call destroys them.

// The number of a new slot, unique in the process.
size_t thread_object_new_slot();

// The calling thread's object of `slot`, or nullptr when it has made none yet.
void* thread_object_find(size_t slot);

// Makes `object` the calling thread's object of `slot`. When the thread ends, after its function
// has returned and before a join of it returns, `destroy(object)` runs for every object of the
// thread, the most recently made first. The objects of threads still running when the process
// ends are not destroyed, and those of the thread that ends it only on some systems. A destructor
// should not use thread objects: one made while its thread ends may never be destroyed.
void thread_object_keep(size_t slot, void* object, void (*destroy)(void*));

// One object of type T per thread. Declare it static where it is used (or at namespace scope): it
// has no destructor of its own, so it may be used until the process ends.
template <typename T>
class THREAD_OBJECT {
 public:
  THREAD_OBJECT() : slot_(thread_object_new_slot()) {}
  THREAD_OBJECT(const THREAD_OBJECT&) = delete;
  THREAD_OBJECT& operator=(const THREAD_OBJECT&) = delete;

  // The calling thread's T, value-initialised on its first use in the thread.
  T& get() {
    if (void* found = thread_object_find(slot_)) return *static_cast<T*>(found);
    std::unique_ptr<T> made = std::make_unique<T>();
    thread_object_keep(slot_, made.get(), &destroy);
    return *made.release();
  }

 private:
  static void destroy(void* object) { std::unique_ptr<T> owned(static_cast<T*>(object)); }

  const size_t slot_;
};
