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
#include "yvnregexp/yvnregexp.h"

// Reads the new records of a log[] (is_logrt 0) or logrt[] (1) item, hands each match to
// process_value as a persistent value with the file progress, and updates the item's progress
// through the addresses. Failures are reported only by incrementing *error_count.
using PROCESS_LOGRT_FUNC = int (*)(int is_logrt, const char* filename, uint64_t* lastlogsize,
                                   int* mtime, unsigned char* skip_old, int* in_large_record,
                                   int* file_id_kind, int* error_count,
                                   std::vector<LOGFILE_INFO>* logfiles, const char* encoding,
                                   const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                                   const char* output_template, int* p_count, int* s_count,
                                   PROCESS_VALUE_FUNC process_value, const char* server,
                                   unsigned short port, const char* hostname, const char* key);

// The readers the checks use. Set once before the active-checks threads start; an absent reader
// makes its items not supported.
struct ACTIVE_READERS {
  PROCESS_LOGRT_FUNC process_logrt = nullptr;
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
