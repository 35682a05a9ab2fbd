// The two event log readers over their interfaces (eventlog_api.h): the classic one reads one
// record per call, opening and closing the log each time; the newer one opens the log once per
// check (initialize_eventlog6), then takes one event per call from a forward query.
#pragma once

#include <cstdint>
#include <string>

#include "yelvan_agent/eventlog/eventlog.h"
#include "yelvan_agent/eventlog/eventlog_api.h"

// Classic interface. Returns at most one record, the first readable one after *lastlogsize,
// which then names it; a record without message means there is no newer readable one. Record
// numbers are 32-bit and wrap after 0xFFFFFFFF to 0, and *lastlogsize holds one of them. FAIL
// only when the log cannot be opened or counted. Records that cannot be read are passed over
// with a warning, at the debug level once *read_error_logged is set (the call sets it; null: each
// call warns).
int process_eventlog(CLASSIC_EVENTLOG_API& api, const char* name, uint64_t* lastlogsize,
                     EVENTLOG_RECORD* record, unsigned char skip_old,
                     bool* read_error_logged = nullptr);
// Checks the log's registration, opens it and counts its records. On failure *error is the
// system error (206 for a name too long for the registry path).
int yvn_open_eventlog(CLASSIC_EVENTLOG_API& api, const std::u16string& name,
                      EVENTLOG_HANDLE* handle, uint32_t* count, uint32_t* oldest, uint32_t* error);
// One record by number, with its message expanded from the source's message files. On failure
// *error is the read's system error.
int yvn_get_eventlog_message(CLASSIC_EVENTLOG_API& api, uint32_t number, EVENTLOG_HANDLE handle,
                             const std::u16string& name, EVENTLOG_RECORD* record, uint32_t* error);

// Newer interface: the state of one check, from initialize_eventlog6 to finalize_eventlog6.
struct EVENTLOG6_STATE {
  uint64_t first_id = 0;
  uint64_t last_id = 0;  // first_id + number of records
  EVENTLOG_HANDLE render_context = 0;
  EVENTLOG_HANDLE query = 0;
};

// Results of the newer reader's calls besides SUCCEED and FAIL.
constexpr int EVENTLOG6_NO_MORE = 1;            // the query has no further event
constexpr int EVENTLOG6_RESULT_SET_FAILED = 2;  // EvtNext failed: the query gives no more events

int initialize_eventlog6(EVT_API& api, const char* name, uint64_t* lastlogsize,
                         EVENTLOG6_STATE* state);
// One event after *lastlogsize, which then names it (the event's real id); no message when there
// is none left, or when the query failed (logged; the check ends and the next one reads on).
// FAIL when every event that was left could not be rendered.
int process_eventlog6(EVT_API& api, const char* name, uint64_t* lastlogsize,
                      EVENTLOG_RECORD* record, EVENTLOG6_STATE* state, unsigned char skip_old);
void finalize_eventlog6(EVT_API& api, EVENTLOG6_STATE* state);
int yvn_open_eventlog6(EVT_API& api, const std::u16string& name, uint64_t* lastlogsize,
                       EVENTLOG6_STATE* state);
int yvn_get_handle_eventlog6(EVT_API& api, const std::u16string& name, uint64_t lastlogsize,
                             EVENTLOG_HANDLE* query);
// SUCCEED with the event (*record_id corrected to its real id), EVENTLOG6_NO_MORE,
// EVENTLOG6_RESULT_SET_FAILED (logged), or FAIL for an event that could not be rendered.
int yvn_get_eventlog_message6(EVT_API& api, const char* name, uint64_t* record_id,
                              EVENTLOG_RECORD* record, const EVENTLOG6_STATE& state);
// The event's message through its publisher's metadata, or nullopt.
std::optional<std::string> expand_message6(EVT_API& api, std::u16string_view provider,
                                           EVENTLOG_HANDLE event);
