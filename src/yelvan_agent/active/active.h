// Active checks: one thread per ServerActive entry.
#pragma once

#include <memory>

#include "yelvan_agent/daemon.h"

// The body of an active-checks thread (payload: its ACTIVE_SERVER entry); returns 0 once the
// agent stops.
int active_checks_thread(std::unique_ptr<THREAD_ARGS> args);
