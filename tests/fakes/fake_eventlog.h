// An in-memory event log system for tests and benchmarks: logs of records (ids with gaps, types or
// levels, keywords, insertion strings), sources registered with message files and parameter
// files, publishers with or without metadata, and the two interfaces of eventlog_api.h over it,
// with failures to inject and handles counted so that leaks show.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "yelvan_agent/eventlog/eventlog_api.h"

struct FAKE_RECORD {
  // EventRecordID (newer); the classic record number is its low 32 bits, so that numbers given in
  // order wrap after 0xFFFFFFFF to 0 as the system's do.
  uint64_t id = 0;
  std::string source;
  std::optional<std::string> event_source_name;
  uint32_t event_id = 0;  // the full identifier; the newer interface renders its low 16 bits
  uint16_t severity = 4;  // event type (classic) or level (newer)
  uint64_t keywords = 0;
  uint32_t time = 1600000000;  // seconds since the epoch
  std::vector<std::string> strings;
  // Classic interface: the record's bytes as the system would hand them, instead of the ones
  // built from the fields above (for damaged records).
  std::optional<std::vector<unsigned char>> raw;
};

struct FAKE_LOG {
  std::vector<FAKE_RECORD> records;  // oldest first
  bool registered = true;            // classic: its registry key exists
};

// A registered source: its "EventMessageFile" and "ParameterMessageFile" values.
struct FAKE_SOURCE {
  std::optional<std::string> event_message_file;
  std::optional<std::string> parameter_message_file;
};

// A message file: message texts by id, with "%1".."%99" inserts and "%%" for a percent sign.
struct FAKE_MESSAGE_FILE {
  std::map<uint32_t, std::string> messages;
};

// The whole system, shared by the interfaces made from it.
struct FAKE_EVENTLOGS {
  std::map<std::string, FAKE_LOG> logs;
  std::map<std::string, FAKE_SOURCE> sources;      // by "log\source"
  std::map<std::string, FAKE_MESSAGE_FILE> files;  // by expanded path
  std::map<std::string, std::string> environment;  // %NAME% expansions
  // Newer interface: publishers with metadata, each with its message text per event id.
  std::map<std::string, std::map<uint32_t, std::string>> publishers;

  // Failures to inject.
  std::map<uint32_t, uint32_t> read_errors;  // classic: record number -> error of a read from it
  // Newer: a query's result set fails when it comes to the event with this id (the service went
  // away): that EvtNext and every later one of the query fail with the error.
  std::map<uint64_t, uint32_t> result_set_errors;
  uint32_t first_next_error = 0;  // newer: every query's result set fails at once with it
  std::map<uint64_t, uint32_t> render_errors;  // newer: id of an event whose EvtRender fails
  bool record_count_fails = false;             // newer: EvtGetLogInfo fails
  std::set<std::string> missing_functions;     // newer: functions the system lacks

  // What the readers did.
  int format_calls = 0;
  int inserts_past_arguments = 0;    // messages that used an insert the arguments did not have
  std::map<std::string, int> calls;  // by function name
  int open_handles = 0;              // opened (logs, queries, events, contexts, modules) - closed
  std::vector<std::string> queries;  // query texts, "" for none, "reverse:" before newest first

  FAKE_RECORD& add(const std::string& log, FAKE_RECORD record);
  std::unique_ptr<CLASSIC_EVENTLOG_API> classic_api();
  std::unique_ptr<EVT_API> evt_api();
};

// A record's bytes in the system's EVENTLOGRECORD layout.
std::vector<unsigned char> classic_record_bytes(const FAKE_RECORD& record);
