// The processing loop of an active-checks thread and its three kinds of checks.
#include "yelvan_agent/active/active_loop.h"

#include <algorithm>
#include <climits>

#include "yelvan_agent/active/active_state.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/daemon.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

constexpr const char* NOT_SUPPORTED = "YVN_NOTSUPPORTED";
// Parameters are copied into buffers of these sizes (the terminator included).
constexpr size_t PARAM_SIZE = 2048;
constexpr size_t ENCODING_SIZE = 32;
constexpr int MAX_LINES_MIN = 1;
constexpr int MAX_LINES_MAX = 1000;
// Three consecutive reading errors make a log item not supported.
constexpr int MAX_LOG_ERRORS = 2;
// Retry period of a failed list refresh, and the pause when no check is active.
constexpr int RETRY_SECONDS = 60;

// Audit keywords of the newer event log interface.
constexpr uint64_t KEYWORD_AUDIT_FAILURE = uint64_t{1} << 52;
constexpr uint64_t KEYWORD_AUDIT_SUCCESS = uint64_t{1} << 53;

// An item's parameters, and whether a present one fits its buffer.
struct KEY_PARAMS {
  std::string text;
  int count = 0;

  bool present(int n) const { return n <= count; }
  // Parameter n into *out: "" when absent; false when it is present but does not fit `size`
  // bytes (a filter cut short would let through what it should stop).
  bool copy(int n, size_t size, std::string* out) const {
    out->clear();
    if (!present(n)) return true;
    std::vector<char> buf(size);
    if (0 != copy_key_param(text, n, buf.data(), buf.size())) return false;
    *out = buf.data();
    return true;
  }
};

// Splits an item key; false unless it has parameters and at most `max_params` of them.
bool split_params(const std::string& key, int max_params, KEY_PARAMS* params) {
  std::string name;
  if (KEY_WITH_PARAMS != split_item_key(key, name, params->text)) return false;
  params->count = count_key_params(params->text);
  return params->count >= 1 && params->count <= max_params;
}

// maxlines from its parameter: 1 to 1000 when given, else MaxLinesPerSecond.
bool parse_max_lines(const std::string& text, int* max_lines) {
  if (text.empty()) {
    *max_lines = agent_config.max_lines_per_second;
    return true;
  }
  uint64_t value = 0;
  if (SUCCEED !=
      parse_uint_range(text, text.size(), &value, sizeof(value), MAX_LINES_MIN, MAX_LINES_MAX)) {
    return false;
  }
  *max_lines = static_cast<int>(value);
  return true;
}

// Mode "all" (or none) reads the whole log, "skip" leaves skip_old as the entry has it.
bool apply_mode(const std::string& mode, unsigned char* skip_old) {
  if (mode.empty() || mode == "all") {
    *skip_old = 0;
    return true;
  }
  return mode == "skip";
}

int clamp_to_int(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Budgets of one run: values to send, and records to examine (four times as many), from a period
// of at least one second so that a check always has something to spend.
void budgets(int refresh, int max_lines, int* s_count, int* p_count) {
  const int64_t values = static_cast<int64_t>(std::max(refresh, 1)) * max_lines;
  *s_count = clamp_to_int(values);
  *p_count = clamp_to_int(values * 4);
}

const char* hostname() { return agent_config.hostname ? agent_config.hostname->c_str() : ""; }

// The check rests until a list names it again, and the server is told once, with the progress
// given (nullptr: none) so that it keeps it.
void store_not_supported(ACTIVE_CHECK& c, const char* server, unsigned short port,
                         const uint64_t* lastlogsize, const int* mtime) {
  c.status = ACTIVE_STATUS_NOTSUPPORTED;
  yvn_log(LOG_LEVEL_WARNING, "active check \"%s\" is not supported", c.key.c_str());
  process_value(server, port, hostname(), c.key_orig.c_str(), NOT_SUPPORTED, lastlogsize, mtime,
                nullptr, nullptr, nullptr, nullptr, 0);
}

void simple_check(ACTIVE_CHECK& c, const char* server, unsigned short port) {
  ITEM_RESULT result;
  evaluate_item(c.key, 0, &result);
  const std::string* text = get_result_str(&result, RESULT_TEXT);
  if (text == nullptr) text = get_result_str(&result, RESULT_MESSAGE);
  if (text != nullptr) {
    yvn_log(LOG_LEVEL_DEBUG, "for key [%s] received value [%s]", c.key.c_str(), text->c_str());
    if (*text == NOT_SUPPORTED) {
      store_not_supported(c, server, port, nullptr, nullptr);
    } else {
      process_value(server, port, hostname(), c.key_orig.c_str(), text->c_str(), nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, 0);
    }
  }
  free_item_result(&result);
}

// A log[] or logrt[] item: file, regexp, encoding, maxlines, mode, output.
void log_check(ACTIVE_CHECK& c, int is_logrt, const char* server, unsigned short port) {
  KEY_PARAMS params;
  std::string file, pattern, encoding, max_lines_text, mode, output_template;
  int max_lines = 0;
  bool ok = split_params(c.key, 6, &params) && params.copy(1, PARAM_SIZE, &file) &&
            params.copy(2, PARAM_SIZE, &pattern) && params.copy(3, ENCODING_SIZE, &encoding) &&
            params.copy(4, PARAM_SIZE, &max_lines_text) &&
            parse_max_lines(max_lines_text, &max_lines) && params.copy(5, PARAM_SIZE, &mode) &&
            apply_mode(mode, &c.skip_old) && params.copy(6, PARAM_SIZE, &output_template);
  if (ok) {
    str_to_upper(encoding);
    PROCESS_LOGRT_FUNC* const reader = active_readers().process_logrt;
    if (reader == nullptr) {
      yvn_log(LOG_LEVEL_DEBUG, "no log file reader for [%s]", c.key.c_str());
      ok = false;
    } else {
      int s_count, p_count;
      budgets(c.refresh, max_lines, &s_count, &p_count);
      const int errors_before = c.error_count;
      const int rc =
          reader(is_logrt, file.c_str(), &c.lastlogsize, &c.mtime, &c.skip_old, &c.in_large_record,
                 &c.file_id_kind, &c.error_count, &c.logfiles, encoding.c_str(), active_regexps(),
                 pattern.c_str(), output_template.c_str(), &p_count, &s_count, process_value,
                 server, port, hostname(), c.key_orig.c_str());
      if (c.error_count > 0 && SUCCEED == rc && c.error_count == errors_before) c.error_count = 0;
      if (c.error_count > MAX_LOG_ERRORS) ok = false;
    }
  }
  if (!ok) {
    c.error_count = 0;
    store_not_supported(c, server, port, &c.lastlogsize, is_logrt ? &c.mtime : nullptr);
  }
}

// Outcome of an eventlog[] check for the pass.
enum EVENTLOG_OUTCOME { EVENTLOG_DONE, EVENTLOG_FAILED, EVENTLOG_BUFFER_FULL };

std::string missing_text(const EVENTLOG_READER& r) {
  const std::string function = r.missing_function();
  if (!function.empty()) {
    return yvn_format("function %s was not found in %s", function.c_str(),
                      r.missing_library().c_str());
  }
  return yvn_format("function ordinal %d was not found in %s", r.missing_ordinal(),
                    r.missing_library().c_str());
}

// Reads records until there are no more or a budget is used up.
EVENTLOG_OUTCOME read_events(ACTIVE_CHECK& c, EVENTLOG_READER& reader, const std::string& name,
                             const std::string filters[4], int max_lines, const char* server,
                             unsigned short port) {
  int s_count, p_count;
  budgets(c.refresh, max_lines, &s_count, &p_count);
  int sent = 0, examined = 0;
  bool read_once = false;
  uint64_t lastlogsize = c.lastlogsize;

  const auto missing = [&]() {
    yvn_log(LOG_LEVEL_DEBUG, "%s", missing_text(reader).c_str());
    yvn_log(LOG_LEVEL_WARNING, "failed to process eventlog");
    return read_once ? EVENTLOG_DONE : EVENTLOG_FAILED;
  };

  const bool levels = reader.uses_levels();
  if (levels) {
    const int rc = reader.open(name.c_str(), &lastlogsize);
    if (EVENTLOG_MISSING_FUNCTION == rc) return missing();
    if (SUCCEED != rc) return EVENTLOG_FAILED;
  }
  EVENTLOG_OUTCOME outcome = EVENTLOG_DONE;
  for (;;) {
    EVENTLOG_RECORD record;
    const int rc = reader.read(name.c_str(), &lastlogsize, c.skip_old, &record);
    if (EVENTLOG_MISSING_FUNCTION == rc) {
      outcome = missing();
      break;
    }
    if (SUCCEED != rc) {
      outcome = EVENTLOG_FAILED;
      break;
    }
    read_once = true;
    c.skip_old = 0;
    if (!record.message) {
      c.lastlogsize = lastlogsize;
      break;
    }
    const EVENTLOG_SEVERITY severity = levels
                                           ? severity_from_level(record.severity, record.keywords)
                                           : severity_from_event_type(record.severity);
    const std::string eventid = std::to_string(record.eventid);
    const std::vector<GLOBAL_REGEXP>& regexps = active_regexps();
    if (SUCCEED == regexp_filter(regexps, record.message->c_str(), filters[0].c_str(), 1, nullptr,
                                 nullptr) &&
        SUCCEED == regexp_filter(regexps, severity.name, filters[1].c_str(), 0, nullptr, nullptr) &&
        SUCCEED == regexp_filter(regexps, record.source.c_str(), filters[2].c_str(), 0, nullptr,
                                 nullptr) &&
        SUCCEED ==
            regexp_filter(regexps, eventid.c_str(), filters[3].c_str(), 1, nullptr, nullptr)) {
      if (SUCCEED != process_value(server, port, hostname(), c.key_orig.c_str(),
                                   record.message->c_str(), &lastlogsize, nullptr,
                                   &record.timestamp, record.source.c_str(), &severity.number,
                                   &record.eventid, 1)) {
        // The record is read again in a later pass, once the buffer has room.
        outcome = EVENTLOG_BUFFER_FULL;
        break;
      }
      sent++;
    }
    examined++;
    c.lastlogsize = lastlogsize;
    if (sent >= s_count || examined >= p_count) break;
  }
  if (levels) reader.close();
  return outcome;
}

// An eventlog[] item: name, message regexp, severity, source, eventid, maxlines, mode. False
// when the pass must end because the buffer cannot take more persistent values.
bool eventlog_check(ACTIVE_CHECK& c, const char* server, unsigned short port) {
  KEY_PARAMS params;
  std::string name, filters[4], max_lines_text, mode;
  int max_lines = 0;
  bool ok = split_params(c.key, 7, &params) && params.copy(1, PARAM_SIZE, &name);
  for (int i = 0; ok && i < 4; i++) ok = params.copy(2 + i, PARAM_SIZE, &filters[i]);
  ok = ok && params.copy(6, PARAM_SIZE, &max_lines_text) &&
       parse_max_lines(max_lines_text, &max_lines) && params.copy(7, PARAM_SIZE, &mode) &&
       apply_mode(mode, &c.skip_old);

  // A filter that can pass nothing would let the reading move past every record unsent.
  static constexpr int FILTER_CASE_SENSITIVE[4] = {1, 0, 0, 1};
  for (int i = 0; ok && i < 4; i++) {
    if (!regexp_filter_usable(active_regexps(), filters[i].c_str(), FILTER_CASE_SENSITIVE[i])) {
      yvn_log(LOG_LEVEL_WARNING, "cannot use filter \"%s\" of \"%s\"", filters[i].c_str(),
              c.key.c_str());
      ok = false;
    }
  }

  EVENTLOG_OUTCOME outcome = EVENTLOG_FAILED;
  if (ok) {
    const auto open_reader = active_readers().open_eventlog_reader;
    std::unique_ptr<EVENTLOG_READER> reader = open_reader ? open_reader() : nullptr;
    if (reader == nullptr) {
      yvn_log(LOG_LEVEL_DEBUG, "no event log reader for [%s]", c.key.c_str());
    } else {
      outcome = read_events(c, *reader, name, filters, max_lines, server, port);
    }
  }
  if (EVENTLOG_BUFFER_FULL == outcome) return false;
  if (EVENTLOG_FAILED == outcome) store_not_supported(c, server, port, &c.lastlogsize, nullptr);
  return true;
}

int next_time(int now, int seconds) { return clamp_to_int(static_cast<int64_t>(now) + seconds); }

}  // namespace

ACTIVE_READERS& active_readers() {
  static ACTIVE_READERS readers;
  return readers;
}

EVENTLOG_SEVERITY severity_from_event_type(unsigned short event_type) {
  switch (event_type) {
    case 0:
    case 4:
      return {1, "Information"};
    case 1:
      return {4, "Error"};
    case 2:
      return {2, "Warning"};
    case 8:
      return {8, "Success Audit"};
    case 16:
      return {7, "Failure Audit"};
    default:
      return {event_type, ""};
  }
}

EVENTLOG_SEVERITY severity_from_level(unsigned short level, uint64_t keywords) {
  switch (level) {
    case 1:
      return {9, "Critical"};
    case 2:
      return {4, "Error"};
    case 3:
      return {2, "Warning"};
    case 5:
      return {10, "Verbose"};
    case 0:
    case 4:
      if (0 != (keywords & KEYWORD_AUDIT_FAILURE)) return {7, "Failure Audit"};
      if (0 != (keywords & KEYWORD_AUDIT_SUCCESS)) return {8, "Success Audit"};
      return {1, "Information"};
    default:
      return {level, ""};
  }
}

void process_active_checks(const char* server, unsigned short port) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() server:'%s' port:%hu)", "process_active_checks", server, port);
  // Schedules run on the steady clock: a wall clock set back must not hold the checks.
  const int now = active_steady_now();
  std::vector<ACTIVE_CHECK>& checks = active_check_list();
  // Checks only run here; nothing adds entries meanwhile, so the references stay valid.
  for (ACTIVE_CHECK& c : checks) {
    // A stop request ends the pass: the remaining checks would only delay the thread's end.
    if (1 != agent_running) break;
    if (c.nextcheck > now || ACTIVE_STATUS_ACTIVE != c.status) continue;
    if (c.key.starts_with("log[")) {
      log_check(c, 0, server, port);
    } else if (c.key.starts_with("logrt[")) {
      log_check(c, 1, server, port);
    } else if (c.key.starts_with("eventlog[")) {
      if (!eventlog_check(c, server, port)) break;
    } else {
      simple_check(c, server, port);
    }
    c.nextcheck = next_time(active_steady_now(), c.refresh);
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "process_active_checks");
}

void active_checks_loop(int kind_number, const std::string& host, unsigned short port,
                        int (*pause)(int ms)) {
  ACTIVE_STATE state;
  const ACTIVE_STATE_BINDING binding(&state);
  init_active_metrics();
  const char* server = host.c_str();
  // Before the first list: the values it holds go first, and the progress of their log items
  // is ahead of what the server knows.
  open_disk_buffer(server, port);
  int next_send = 0, next_refresh = 0, next_check = 0;

  while (1 == agent_running) {
    if (active_steady_now() >= next_send) {
      send_buffer(server, port);
      tick_value_buffer();
      next_send = next_time(active_steady_now(), 1);
    }
    if (active_steady_now() >= next_refresh) {
      set_status_title("active checks #%d [getting list of active checks]", kind_number);
      const int rc = refresh_active_checks(server, port);
      next_refresh = next_time(active_steady_now(),
                               SUCCEED == rc ? agent_config.refresh_active_checks : RETRY_SECONDS);
      // A new list may hold checks due at once (new ones, or a changed period): look at once
      // rather than at the time the previous list asked for.
      if (SUCCEED == rc) next_check = 0;
    }
    if (active_steady_now() >= next_check && buffer_takes_persistent()) {
      set_status_title("active checks #%d [processing active checks]", kind_number);
      process_active_checks(server, port);
      if (buffer_takes_persistent()) {
        const int min = get_min_nextcheck();
        next_check = FAIL == min ? next_time(active_steady_now(), RETRY_SECONDS) : min;
      }
      continue;
    }
    set_status_title("active checks #%d [idle 1 sec]", kind_number);
    pause(1000);
  }
  free_active_metrics();
}
