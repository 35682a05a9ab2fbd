// POSIX mutex records: a process-wide table of recursive mutexes by name, so that creating a name
// twice gives the same mutex, as a named system mutex does on Windows.
#include <pthread.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "yvnlog/log_platform.h"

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

struct MUTEX_TABLE {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<NAMED_MUTEX>> by_name;
  std::list<YVN_MUTEX_IMPL> records;
};

MUTEX_TABLE& mutex_table() {
  static MUTEX_TABLE table;
  return table;
}

}  // namespace

YVN_MUTEX_IMPL* platform_mutex_create(const char* name, unsigned long* error) {
  MUTEX_TABLE& table = mutex_table();
  std::lock_guard<std::mutex> guard(table.lock);

  std::shared_ptr<NAMED_MUTEX> mutex;
  if (name != nullptr && *name != '\0') mutex = table.by_name[name].lock();
  if (!mutex) {
    mutex = std::make_shared<NAMED_MUTEX>();
    if (mutex->init_error() != 0) {
      *error = static_cast<unsigned long>(mutex->init_error());
      return nullptr;
    }
    if (name != nullptr && *name != '\0') table.by_name[name] = mutex;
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
  MUTEX_TABLE& table = mutex_table();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto it = table.records.begin(); it != table.records.end(); ++it) {
    if (&*it != mutex) continue;
    table.records.erase(it);
    break;
  }
  // Forget names whose last record is gone.
  std::erase_if(table.by_name, [](const auto& entry) { return entry.second.expired(); });
  return true;
}
