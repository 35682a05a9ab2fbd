// The value buffer of an active-checks thread and its upload in "agent data" messages. Each thread
// has its own (active_state.h): its loop and the log readers it calls are the only users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yelvan_agent/active/buffered_value.h"
#include "yvncommon/time.h"

struct VALUE_BUFFER {
  std::vector<BUFFERED_VALUE> values;  // BufferSize slots; the first `count` are held
  int32_t count = 0;
  int32_t pcount = 0;  // persistent values stored since the last successful upload
  int32_t lastsent = 0;
  int32_t first_error = 0;  // start of the current run of failed uploads; 0 after a success
  bool allocated = false;
};

// The calling thread's buffer.
VALUE_BUFFER& value_buffer();
// On the thread's first call: "buffer: first allocation for %d elements" (debug), BufferSize
// empty slots, lastsent now. Later calls keep what the buffer holds.
void init_value_buffer();
void free_value_buffer();

// Stores one value after giving the buffer the chance to be uploaded to server:port; the optional
// fields are given by address (nullptr: absent) and copied. SUCCEED, or FAIL when a persistent
// value cannot be stored for now (the caller must not advance its reading progress). When the
// buffer is full a value that is not persistent makes room: the oldest one of the same host and
// key, else the oldest one. It is the log readers' PROCESS_VALUE_FUNC.
int process_value(const char* server, unsigned short port, const char* host, const char* key,
                  const char* value, const uint64_t* lastlogsize, const int* mtime,
                  const unsigned long* timestamp, const char* source,
                  const unsigned short* severity, const unsigned long* logeventid,
                  unsigned char persistent);

// Uploads the buffer when it is due (persistent values fill half of it, it is full, or BufferSend
// seconds have passed since the last upload). SUCCEED when nothing was due or held or the upload
// succeeded, FAIL when it failed; the values then stay for the next call.
int send_buffer(const char* host, unsigned short port);

// SUCCEED when the text is a JSON object whose "response" is "success".
int check_response(const char* text);

// The "agent data" message of the first `count` values of `buffer`, stamped with `now`.
std::string build_agent_data(const VALUE_BUFFER& buffer, const YVN_TIMESPEC& now);

// The clock of the active checks (schedules and value stamps): get_timestamp unless a test sets
// its own (nullptr restores it). Process-wide: set it before any active-checks thread runs.
using ACTIVE_CLOCK = void (*)(YVN_TIMESPEC* now);
void set_active_clock(ACTIVE_CLOCK clock);
void active_timestamp(YVN_TIMESPEC* now);

// The steady clock that schedules the active checks (the next check, list refresh and upload) in
// seconds, while value stamps keep to active_timestamp: it never steps with the wall clock, so a
// clock set back does not hold the checks for as long. std::chrono::steady_clock unless a test
// sets its own (nullptr restores it); set it before any active-checks thread runs.
using ACTIVE_STEADY_CLOCK = int (*)();
void set_active_steady_clock(ACTIVE_STEADY_CLOCK clock);
int active_steady_now();
