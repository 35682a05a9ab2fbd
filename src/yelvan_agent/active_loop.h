// The processing loop of an active-checks thread: uploads, list refreshes and the due checks of
// three kinds (simple items, log files, event logs), with the rules that turn event records into
// values. The readers of log files and event logs plug in through ACTIVE_READERS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yelvan_agent/active_buffer.h"
#include "yelvan_agent/active_checks.h"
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

// One event record as a reader gives it.
struct EVENTLOG_RECORD {
  std::optional<std::string> message;  // absent: no newer record
  std::string source;
  unsigned long timestamp = 0;
  unsigned short severity = 0;  // event type (classic interface) or level (newer interface)
  unsigned long eventid = 0;
  uint64_t keywords = 0;  // newer interface only
};

// A reader call that could not be made because the system lacks the interface.
constexpr int EVENTLOG_MISSING_FUNCTION = -2;

// The event log interface of one eventlog[] check, from open to close.
class EVENTLOG_READER {
 public:
  virtual ~EVENTLOG_READER() = default;
  // True for the newer interface: severities are then event levels with keywords.
  virtual bool uses_levels() const = 0;
  // Prepares reading the records after *lastlogsize. SUCCEED, FAIL, or EVENTLOG_MISSING_FUNCTION.
  virtual int open(const char* name, uint64_t* lastlogsize) = 0;
  // One record after *lastlogsize, which then names it; no message when there is none. SUCCEED,
  // FAIL, or EVENTLOG_MISSING_FUNCTION.
  virtual int read(const char* name, uint64_t* lastlogsize, unsigned char skip_old,
                   EVENTLOG_RECORD* record) = 0;
  virtual void close() = 0;
  // After EVENTLOG_MISSING_FUNCTION: the function (or its ordinal when the name is empty) and the
  // library.
  virtual std::string missing_function() const { return {}; }
  virtual int missing_ordinal() const { return 0; }
  virtual std::string missing_library() const { return {}; }
};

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
