// What one active-checks thread keeps: its list of checks, the server's global regexps, the result
// of its last list refresh and its value buffer. The thread's loop owns the record and binds it to
// the thread; no other thread sees it, so nothing is locked.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yvncommon/common.h"
#include "yvnregexp/yvnregexp.h"

// Hashes and compares key texts of any string type, so that a look-up needs no string of its own.
struct KEY_HASH {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct ACTIVE_STATE {
  std::vector<ACTIVE_CHECK> checks;
  // Position of each key_orig in `checks`: an answer may name thousands of checks, and finding
  // each one by a walk over the list would make applying it quadratic.
  std::unordered_map<std::string, size_t, KEY_HASH, std::equal_to<>> index;
  std::vector<GLOBAL_REGEXP> regexps;
  int last_refresh_ret = SUCCEED;
  VALUE_BUFFER buffer;
};

// The record bound to the calling thread. A thread that has none bound (tests, tools) shares one
// record of the process.
ACTIVE_STATE& active_state();

// Binds `state` to the calling thread for the life of the binding. The record stays the caller's:
// only a plain pointer is kept per thread, as thread-local objects with destructors are not
// reliably destroyed at thread exit by every toolchain we build with.
class ACTIVE_STATE_BINDING {
 public:
  explicit ACTIVE_STATE_BINDING(ACTIVE_STATE* state);
  ~ACTIVE_STATE_BINDING();
  ACTIVE_STATE_BINDING(const ACTIVE_STATE_BINDING&) = delete;
  ACTIVE_STATE_BINDING& operator=(const ACTIVE_STATE_BINDING&) = delete;

 private:
  ACTIVE_STATE* previous_;
};
