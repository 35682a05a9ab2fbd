// The system event log as the logger's event-log target sees it: register a source, report
// records, deregister. Windows writes to the event log, POSIX to the system log; tests swap in a
// sink of their own.
#pragma once

#include <string>

// Event types of the records (the values of the Win32 EVENTLOG_*_TYPE constants).
constexpr int EVENT_TYPE_ERROR = 0x0001;
constexpr int EVENT_TYPE_WARNING = 0x0002;
constexpr int EVENT_TYPE_INFORMATION = 0x0004;

// Levels 1 and 2 are errors, 3 a warning, every other level information.
int event_type_of_level(int level);

struct EVENTLOG_SINK {
  virtual ~EVENTLOG_SINK() = default;
  // Opens the source on the local computer; SUCCEED or FAIL.
  virtual int register_source(const std::string& source_name) = 0;
  // One record: event id 1, category 0, the insertion strings `thread_tag` ("[%li]: ") and
  // `message` (UTF-8). Reporting without a registered source does nothing.
  virtual void report(int event_type, const std::string& thread_tag,
                      const std::string& message) = 0;
  virtual void deregister() = 0;
};

// The platform's own sink.
EVENTLOG_SINK& system_eventlog_sink();

// Makes the logger use `sink` from the next open_log on (nullptr: the platform's own sink again).
// Returns the sink set before. Not for use while other threads log.
EVENTLOG_SINK* set_eventlog_sink_for_tests(EVENTLOG_SINK* sink);
