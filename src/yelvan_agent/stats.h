// The collector thread: once a second, one sampling pass over the counter registry. The
// collector's own data is prepared before the workers start and freed at agent exit.
#pragma once

#include <memory>

#include "yelvan_agent/daemon.h"

// Prepares and frees the collector's data; called by the main thread with no worker running.
void init_collector_data();
void free_collector_data();

// The collector's body (thread 0, no payload); returns 0 once the agent stops.
int collector_thread(std::unique_ptr<THREAD_ARGS> args);
