// The list of active checks of an active-checks thread, the "active checks" exchange that fills
// it, and the server's global regular expressions. Every active-checks thread has its own list
// and regexps (active_state.h), so no lock is taken.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yelvan_agent/logfiles/logfiles.h"
#include "yvnregexp/yvnregexp.h"

constexpr unsigned char ACTIVE_STATUS_ACTIVE = 0;
// Not supported, or not in the server's latest list.
constexpr unsigned char ACTIVE_STATUS_NOTSUPPORTED = 1;

// One check of the list. Entries are found by key_orig and never removed while the thread runs.
struct ACTIVE_CHECK {
  std::string key;       // as the server expanded it: evaluated, and its prefix picks the kind
  std::string key_orig;  // as configured on the server: values are reported under it
  uint64_t lastlogsize = 0;
  int32_t refresh = 0;    // seconds between checks
  int32_t nextcheck = 0;  // seconds since the epoch; 0 = due at once
  int32_t mtime = 0;
  unsigned char skip_old = 0;
  unsigned char status = ACTIVE_STATUS_ACTIVE;
  int32_t in_large_record = 0;
  int32_t file_id_kind = 0;
  int32_t error_count = 0;
  // The files of a log item at its last check; the vector keeps their count.
  std::vector<LOGFILE_INFO> logfiles;
};

// The calling thread's list and global regexps.
std::vector<ACTIVE_CHECK>& active_check_list();
std::vector<GLOBAL_REGEXP>& active_regexps();

// At thread start: empties the list and the regexps, resets the last refresh result to SUCCEED
// and allocates the value buffer on the thread's first call.
void init_active_metrics();
// At thread end: releases the list, the regexps and the value buffer.
void free_active_metrics();
void disable_all_metrics();
// The smallest nextcheck of the active entries, or FAIL when none is active.
int get_min_nextcheck();
// Adds the check, or updates the entry with this key_orig: a changed key restarts log reading
// from the server's lastlogsize and mtime, an unchanged one keeps the entry's own progress; a
// changed refresh makes the entry due at once.
void add_check(std::string_view key, std::string_view key_orig, int refresh, uint64_t lastlogsize,
               int mtime);

// The "active checks" request for this host (Hostname, host metadata, ListenIP, ListenPort).
std::string build_active_checks_request();
// Applies one "active checks" answer to the calling thread's list and regexps; logs why an answer
// or an element is refused. SUCCEED or FAIL.
int parse_list_of_checks(const char* text, const char* host, unsigned short port);
// One exchange with the server. SUCCEED when an answer arrived (whatever it said), FAIL when
// connecting, sending or receiving failed; only changes between the two are logged as warnings.
int refresh_active_checks(const char* host, unsigned short port);

// Saturating atoi: leading blanks, an optional sign, then digits; anything else ends the number.
int atoi_clamped(std::string_view text);
