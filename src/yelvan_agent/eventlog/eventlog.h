// Event log monitoring: one event record as a reader gives it, and the reader interface of an
// eventlog[] check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One event record as a reader gives it.
struct EVENTLOG_RECORD {
  std::optional<std::string> message;  // absent: no newer record
  std::string source;
  std::optional<std::string> source_name;  // newer interface: the event source name, when given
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
