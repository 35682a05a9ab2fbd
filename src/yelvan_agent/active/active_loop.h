// The processing loop of an active-checks thread: uploads, list refreshes and the due checks of
// three kinds (simple items, log files, event logs), with the rules that turn event records into
// values. The readers of log files and event logs plug in through ACTIVE_READERS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yelvan_agent/eventlog/eventlog.h"
#include "yelvan_agent/logfiles/logrt.h"
#include "yvnregexp/yvnregexp.h"

// The readers the checks use. Set once before the active-checks threads start; an absent reader
// makes its items not supported.
struct ACTIVE_READERS {
  PROCESS_LOGRT_FUNC* process_logrt = nullptr;
  std::unique_ptr<EVENTLOG_READER> (*open_eventlog_reader)() = nullptr;
};
ACTIVE_READERS& active_readers();

// Event log severity as sent ("severity") and as filtered by name.
struct EVENTLOG_SEVERITY {
  unsigned short number;
  const char* name;  // "" for a code outside the known ones
};
// Classic interface: from the event type. Newer interface: from the level and keywords.
EVENTLOG_SEVERITY severity_from_event_type(unsigned short event_type);
EVENTLOG_SEVERITY severity_from_level(unsigned short level, uint64_t keywords);

// Runs every due, active check of the calling thread's list once, storing values for
// server:port.
void process_active_checks(const char* server, unsigned short port);

// The thread's loop: from init_active_metrics to free_active_metrics, until agent_running is no
// longer 1. `pause` is the one-second idle wait (agent_sleep in the agent).
void active_checks_loop(int kind_number, const std::string& host, unsigned short port,
                        int (*pause)(int ms));
