// The process-wide table of mutex records that each platform side keeps: the records live in a
// list (their addresses are the YVN_MUTEX handles) under one lock, with whatever index the
// platform keeps beside them under the same lock.
#pragma once

#include <list>
#include <mutex>
#include <variant>

#include "yvnlog/log.h"

template <typename INDEX = std::monostate>
struct MUTEX_TABLE {
  std::mutex lock;
  std::list<YVN_MUTEX_IMPL> records;
  INDEX index;

  // The table of the process, created on first use.
  static MUTEX_TABLE& instance() {
    static MUTEX_TABLE table;
    return table;
  }

  // The record behind a handle, or records.end(); the caller holds the lock.
  typename std::list<YVN_MUTEX_IMPL>::iterator find(const YVN_MUTEX_IMPL* record) {
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (&*it == record) return it;
    }
    return records.end();
  }
};
