// The per-thread binding of the active-checks state.
#include "yelvan_agent/active/active_state.h"

namespace {

thread_local ACTIVE_STATE* bound = nullptr;

}  // namespace

ACTIVE_STATE& active_state() {
  if (bound != nullptr) return *bound;
  // Created only when a thread without a binding first gets here.
  static ACTIVE_STATE unbound;
  return unbound;
}

ACTIVE_STATE_BINDING::ACTIVE_STATE_BINDING(ACTIVE_STATE* state) : previous_(bound) {
  bound = state;
}

// Brings back the outer binding, so nested ones must end in reverse order on their own thread.
ACTIVE_STATE_BINDING::~ACTIVE_STATE_BINDING() { bound = previous_; }
