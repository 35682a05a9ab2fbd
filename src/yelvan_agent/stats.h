// The collector thread: once a second, one sampling pass over the counter registry. Its data (the
// CPU statistics, cpustat.h) is prepared before the workers start and freed after they end.
#pragma once

#include <memory>

#include "yelvan_agent/daemon.h"
#include "yvnperfstat/cpustat.h"

// The collector's body (thread 0, no payload): registers the CPU counters, samples every counter
// once a second while the agent runs, and returns 0 once it stops. The CPU counters stay
// registered until free_collector_data.
int collector_thread(std::unique_ptr<THREAD_ARGS> args);
