// The value buffer of an active-checks thread and its upload in "agent data" messages. Each thread
// has its own (active_state.h): its loop and the log readers it calls are the only users.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yelvan_agent/active/buffered_value.h"
#include "yelvan_agent/diskbuf/disk_buffer.h"
#include "yvncommon/time.h"

struct VALUE_BUFFER {
  std::vector<BUFFERED_VALUE> values;  // BufferSize slots; the first `count` are held
  int32_t count = 0;
  int32_t pcount = 0;  // persistent values stored since the last successful upload
  int32_t lastsent = 0;
  int32_t first_error = 0;  // start of the current run of failed uploads; 0 after a success
  bool allocated = false;
  // With BufferFile set and its file working: the values wait there, `values` holds none, and
  // uploads take BufferSize values at a time.
  std::unique_ptr<DISK_BUFFER> disk;
  int32_t last_attempt = 0;  // steady time of the last upload attempt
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

// The "agent data" message of `values`, or of the first `count` values of `buffer`, stamped with
// `now`.
std::string build_agent_data(std::span<const BUFFERED_VALUE> values, const YVN_TIMESPEC& now);
std::string build_agent_data(const VALUE_BUFFER& buffer, const YVN_TIMESPEC& now);

// The disk buffer. open_disk_buffer opens the file of server host:port when BufferFile is set (a
// file that cannot be used leaves the thread's values in memory, after its warning); its values
// then go before any new one. The file system is the system's unless a test sets its own (nullptr
// restores it) before any active-checks thread runs.
void set_disk_buffer_files(DBUF_FILE_SYSTEM* files);
void open_disk_buffer(const char* host, unsigned short port);
// Whether persistent values are taken now: on disk, unless one was refused since the last upload;
// in memory, while they fill less than half of the buffer.
bool buffer_takes_persistent();
// Once a second from the thread's loop: the disk buffer's writes, flush and report of dropped
// values (a failing disk turns the thread to memory here too).
void tick_value_buffer();
// The progress of the newest value of the log item `key` that the disk buffer held at start; once
// per key.
std::optional<DISK_PROGRESS> take_buffered_progress(std::string_view key);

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
