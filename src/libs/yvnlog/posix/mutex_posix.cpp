// POSIX mutex records: a process-wide table of recursive mutexes by name, so that creating a name
// twice gives the same mutex, as a named system mutex does on Windows.
#include <pthread.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "yvnlog/log_platform.h"
#include "yvnlog/mutex_table.h"

namespace {

class NAMED_MUTEX {
 public:
  NAMED_MUTEX() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive as a Windows mutex is; unlocking without holding it then fails with EPERM.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    init_error_ = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~NAMED_MUTEX() {
    if (init_error_ == 0) pthread_mutex_destroy(&mutex_);
  }
  NAMED_MUTEX(const NAMED_MUTEX&) = delete;
  NAMED_MUTEX& operator=(const NAMED_MUTEX&) = delete;

  int init_error() const { return init_error_; }
  pthread_mutex_t* get() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
  int init_error_;
};

}  // namespace

struct YVN_MUTEX_IMPL {
  std::shared_ptr<NAMED_MUTEX> mutex;
};

namespace {

// The index: the live mutex of each name.
using POSIX_MUTEX_TABLE = MUTEX_TABLE<std::map<std::string, std::weak_ptr<NAMED_MUTEX>>>;

}  // namespace

YVN_MUTEX_IMPL* platform_mutex_create(const char* name, unsigned long* error) {
  POSIX_MUTEX_TABLE& table = POSIX_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);

  std::shared_ptr<NAMED_MUTEX> mutex;
  if (name != nullptr && *name != '\0') mutex = table.index[name].lock();
  if (!mutex) {
    mutex = std::make_shared<NAMED_MUTEX>();
    if (mutex->init_error() != 0) {
      *error = static_cast<unsigned long>(mutex->init_error());
      return nullptr;
    }
    if (name != nullptr && *name != '\0') table.index[name] = mutex;
  }
  table.records.push_back(YVN_MUTEX_IMPL{std::move(mutex)});
  return &table.records.back();
}

bool platform_mutex_lock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  int rc = pthread_mutex_lock(mutex->mutex->get());
  *error = static_cast<unsigned long>(rc);
  return rc == 0;
}

bool platform_mutex_unlock(YVN_MUTEX_IMPL* mutex, unsigned long* error) {
  int rc = pthread_mutex_unlock(mutex->mutex->get());
  *error = static_cast<unsigned long>(rc);
  return rc == 0;
}

bool platform_mutex_destroy(YVN_MUTEX_IMPL* mutex, unsigned long*) {
  POSIX_MUTEX_TABLE& table = POSIX_MUTEX_TABLE::instance();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.find(mutex);
  if (it != table.records.end()) table.records.erase(it);
  // Forget names whose last record is gone.
  std::erase_if(table.index, [](const auto& entry) { return entry.second.expired(); });
  return true;
}
