// Named mutexes: the failure reports around the platform's mutex records.
#include <cstdlib>

#include "yvnlog/log.h"
#include "yvnlog/log_platform.h"

namespace {

constexpr int MUTEX_SUCCEED = 0;
constexpr int MUTEX_FAIL = -1;

}  // namespace

// The handle is stored only on success, so after a failure *mutex still holds what the caller had
// there.
int mutex_create(YVN_MUTEX* mutex, const char* name) {
  unsigned long error = 0;
  YVN_MUTEX created = platform_mutex_create(name, &error);
  if (created == YVN_MUTEX_NULL) {
    yvn_error("error on mutex creating: %s", system_error_text(error));
    return MUTEX_FAIL;
  }
  *mutex = created;
  return MUTEX_SUCCEED;
}

void mutex_lock_at(const char* file, int line, YVN_MUTEX mutex) {
  // A null handle makes locking and unlocking do nothing, so a caller whose mutex was not created
  // runs on unguarded.
  if (mutex == YVN_MUTEX_NULL) return;
  unsigned long error = 0;
  if (!platform_mutex_lock(mutex, &error)) {
    yvn_error("[file:'%s',line:%d] lock failed: %s", file, line, system_error_text(error));
    // Returning would let the caller enter the guarded section without holding the mutex, so the
    // process ends instead.
    std::exit(-1);
  }
}

void mutex_unlock_at(const char* file, int line, YVN_MUTEX mutex) {
  if (mutex == YVN_MUTEX_NULL) return;
  unsigned long error = 0;
  if (!platform_mutex_unlock(mutex, &error)) {
    yvn_error("[file:'%s',line:%d] unlock failed: %s", file, line, system_error_text(error));
    std::exit(-1);
  }
}

int mutex_destroy(YVN_MUTEX* mutex) {
  if (*mutex == YVN_MUTEX_NULL) return MUTEX_SUCCEED;
  unsigned long error = 0;
  // The handle is nulled before the result is looked at, so a second call returns success even
  // after a failed close.
  bool closed = platform_mutex_destroy(*mutex, &error);
  *mutex = YVN_MUTEX_NULL;
  if (!closed) {
    yvn_error("error on mutex destroying: %s", system_error_text(error));
    return MUTEX_FAIL;
  }
  return MUTEX_SUCCEED;
}
