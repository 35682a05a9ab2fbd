// Log file monitoring: reading the new records of one log file from the offset up to which the
// item has been served, filtering them and handing each match to the value buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yelvan_agent/logfiles/logfiles.h"
#include "yvnregexp/yvnregexp.h"

// The read buffer of each reading thread (a terminating NUL byte follows it).
constexpr size_t LOG_READ_BUFFER_SIZE = 262144;

// The first byte of the next record end at or after `start`, or nullptr when the data up to `end`
// holds none; then *next is where the following record starts. Records end at LF, CR LF or a
// lone CR, in units of `width` bytes (1, 2 or 4). A CR in the last whole unit of the data ends its
// record too: a log that ends its lines with CR alone would otherwise keep its last line back.
const char* find_line_end(const char* start, size_t width, const char* end, std::string_view cr,
                          std::string_view lf, const char** next);

// The callback through which the readers store each value (the value buffer's operation in the
// agent); the optional fields are given by address (nullptr: absent) and copied. SUCCEED, or FAIL
// when a persistent value cannot be stored for now: the reader must not advance its progress.
using PROCESS_VALUE_FUNC = int (*)(const char* server, unsigned short port, const char* host,
                                   const char* key, const char* value, const uint64_t* lastlogsize,
                                   const int* mtime, const unsigned long* timestamp,
                                   const char* source, const unsigned short* severity,
                                   const unsigned long* logeventid, unsigned char persistent);

// The item's reading state, by address: how far it has been served and what this check may still
// spend. Moved on as records are dealt with.
struct LOG_READ_PROGRESS {
  uint64_t* lastlogsize = nullptr;
  int* mtime = nullptr;  // logrt[] only: refreshed from the file; nullptr for log[]
  unsigned char* skip_old = nullptr;
  int* in_large_record = nullptr;
  int* incomplete = nullptr;  // of the file being read
  int* p_count = nullptr;     // records still to examine
  int* s_count = nullptr;     // values still to send
};

// What a record must pass to be sent, and what of it is sent.
struct LOG_READ_FILTER {
  const char* encoding = "";
  const std::vector<GLOBAL_REGEXP>* regexps = nullptr;
  const char* pattern = "";
  const char* output_template = "";
  // false: every record goes through the filter one by one, never passed over in bulk by the
  // line search (the reference the line search is compared with).
  bool line_search = true;
};

// Where the values go: the callback and the identity of every value (the active server's address
// and port, the host name, the key the item's values are sent under), handed on untouched.
struct LOG_VALUE_SINK {
  PROCESS_VALUE_FUNC process_value = nullptr;
  const char* server = "";
  unsigned short port = 0;
  const char* hostname = "";
  const char* key = "";
};

// logrt[]: the file the list saw under the name, and the kind of its identity. A file that no
// longer has that identity, or is smaller than listed, is not read. Without a file, whatever is
// under the name is read.
struct LOG_LISTED_FILE {
  const LOGFILE_INFO* file = nullptr;
  int file_id_kind = 0;
};

// What a read came to besides its result; set by the reader, never cleared by it.
struct LOG_READ_RESULTS {
  // The value buffer refused a record: the item's reading stops for this check, and
  // *lastlogsize stays just before that record so that it is offered again.
  bool refused = false;
  // The name no longer held the listed file, or the file became smaller than it was listed
  // (nothing was read).
  bool replaced = false;
};

// What a log reader works on besides the file.
struct LOG_READ_ARGS {
  LOG_READ_PROGRESS progress{};
  LOG_READ_FILTER filter{};
  LOG_VALUE_SINK sink{};
  LOG_LISTED_FILE listed{};
  LOG_READ_RESULTS results{};
};

// Reads the records of `filename` after *lastlogsize (from its end with *skip_old, from 0 when the
// file became smaller). SUCCEED or FAIL after a warning; a refused value is not a failure.
int process_log(const char* filename, LOG_READ_ARGS* read_args);

// process_log with the arguments one by one.
int process_log(const char* filename, uint64_t* lastlogsize, int* mtime, unsigned char* skip_old,
                int* in_large_record, int* incomplete, const char* encoding,
                const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                const char* output_template, int* p_count, int* s_count,
                PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                const char* hostname, const char* key);

// Reads from the descriptor's current position. An LF just after a CR that ended the data read
// before (by an earlier check, or at the end of the previous buffer) completes that record end and
// is no record of its own. SUCCEED or FAIL.
int read_log_records(int fd, LOG_READ_ARGS* read_args);

// SUCCEED when `pattern` can filter at all: empty, a regular expression that compiles, or "@name"
// of at least one global regexp whose regular expressions compile. Else FAIL with the reason.
int check_log_filter(const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                     std::string* error);
