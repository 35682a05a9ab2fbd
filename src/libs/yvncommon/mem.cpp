// Replacement of the global operator new and delete: every allocation is tried up to 10 times and,
// once install_out_of_memory_handler() has run, exhaustion ends the process with status -1.
// Sanitizer builds keep their own allocator, so the replacement is left out there.
#include "yvncommon/mem.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "yvncommon/str.h"
#include "yvnlog/log.h"

#if defined(__SANITIZE_ADDRESS__)
#define YVN_REPLACE_OPERATOR_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YVN_REPLACE_OPERATOR_NEW 0
#endif
#endif
#ifndef YVN_REPLACE_OPERATOR_NEW
#define YVN_REPLACE_OPERATOR_NEW 1
#endif

namespace {

std::atomic<bool> fatal_exhaustion{false};
#if YVN_REPLACE_OPERATOR_NEW
// Released when memory runs out, so that the logger can still build and write its record.
void* emergency_reserve = nullptr;
#endif

}  // namespace

void install_out_of_memory_handler() {
#if YVN_REPLACE_OPERATOR_NEW
  if (emergency_reserve == nullptr) emergency_reserve = std::malloc(64 * 1024);
#endif
  fatal_exhaustion.store(true);
}

bool replaces_operator_new() { return YVN_REPLACE_OPERATOR_NEW != 0; }

size_t format_out_of_memory(char* buffer, size_t size, const char* file, int line,
                            uint64_t requested) {
  return format_into(buffer, size,
                     "[file:%s,line:%d] yvn_malloc: out of memory. Requested %" PRIu64 " bytes.",
                     file, line, requested);
}

#if YVN_REPLACE_OPERATOR_NEW

namespace {

std::mutex report_lock;
std::atomic<std::thread::id> reporter{};
// Static so that reporting needs neither the heap nor much stack.
char report[512];

[[noreturn]] void out_of_memory(size_t requested) {
  if (reporter.load() == std::this_thread::get_id()) {
    // The logger itself ran out while reporting: say it on standard error instead.
    std::fputs(report, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(-1);
  }
  // A second thread running out waits here; the first one ends the process.
  report_lock.lock();
  reporter.store(std::this_thread::get_id());
  format_out_of_memory(report, sizeof(report), __FILE__, __LINE__, requested);
  std::free(emergency_reserve);
  emergency_reserve = nullptr;
  yvn_log(LOG_LEVEL_CRITICAL, "%s", report);
  // No exit handlers or static destructors: other threads may still be using what they would
  // destroy. Buffered output is flushed by hand.
  std::fflush(nullptr);
  std::_Exit(-1);
}

void* try_allocate(size_t size) {
  if (size == 0) size = 1;
  for (int attempt = 0; attempt < 10; attempt++) {
    if (void* p = std::malloc(size)) return p;
  }
  return nullptr;
}

void* allocate_or_end(size_t size) {
  for (;;) {
    if (void* p = try_allocate(size)) return p;
    if (fatal_exhaustion.load()) out_of_memory(size);
    // Before the handler is installed the ordinary contract holds: new-handler, then bad_alloc.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(size_t size) { return allocate_or_end(size); }
void* operator new[](size_t size) { return allocate_or_end(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return try_allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return try_allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#endif
