// The list of active checks, the "active checks" exchange and the global regexps of the calling
// thread (active_state.h).
#include "yelvan_agent/active/active_checks.h"

#include <cinttypes>
#include <climits>
#include <span>

#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_net.h"
#include "yelvan_agent/active/active_state.h"
#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/utf8.h"
#include "yvncomms/comms.h"
#include "yvnjson/json.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

constexpr int DEFAULT_LISTEN_PORT = 10050;
constexpr size_t HOST_METADATA_CHARS = 255;

// Where a field of an element was found; null when it is absent.
struct FIELD {
  const char* name;
  const char* value = nullptr;
};

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  return p;
}

const char* skip_any(int, const char* value) { return json_skip_value(value); }

// Finds the first pair of each name in one pass over the object at `object` (its opening
// bracket) and returns the position after its closing bracket, or null when there is no object.
// The answer may hold thousands of elements: looking each field up by name, or looking for the
// next element from each value, would cross every element several times. The text is validated.
// `skip(i, value)` gives the position after the value of a pair (i: the index of the field it
// fills, or -1) and may read the value on the way.
template <typename SKIP>
const char* find_fields(const char* object, std::span<FIELD> fields, SKIP&& skip) {
  if (object == nullptr || *object != '{') return nullptr;
  std::string decoded;
  const char* p = skip_blanks(object + 1);
  if (*p == '}') return p + 1;
  for (;;) {
    if (*p != '"') return nullptr;
    const char* after = json_skip_value(p);
    if (after == nullptr) return nullptr;
    // Names are compared as decoded into the agent's value buffer, as look-ups by name do; one
    // without escapes decodes to itself.
    std::string_view name(p + 1, static_cast<size_t>(after - p - 2));
    if (name.find('\\') != std::string_view::npos) {
      json_decode_value(p, decoded, JSON_BUFFER_SIZE, nullptr);
      name = decoded;
    } else {
      name = name.substr(0, JSON_BUFFER_SIZE - 1);
    }
    p = skip_blanks(after);
    if (*p != ':') return nullptr;
    const char* value = skip_blanks(p + 1);
    int filled = -1;
    for (size_t i = 0; i < fields.size(); i++) {
      if (fields[i].value == nullptr && name == fields[i].name) {
        fields[i].value = value;
        filled = static_cast<int>(i);
        break;
      }
    }
    if ((p = skip(filled, value)) == nullptr) return nullptr;
    p = skip_blanks(p);
    if (*p == '}') return p + 1;
    if (*p != ',') return nullptr;
    p = skip_blanks(p + 1);
  }
}

// The field's value as text, as json_reader_value_by_name gives it. False when it is absent, is
// not a string, a number or null, or (unless `cut` allows it) does not fit the agent's value
// buffer: a key or an expression cut short would name another item or filter.
bool field_text(const FIELD& f, std::string& out, bool cut = false) {
  if (f.value == nullptr) return false;
  if (cut) return json_decode_value(f.value, out, JSON_BUFFER_SIZE, nullptr) != nullptr;
  return json_decode_value(f.value, out, JSON_BUFFER_SIZE + 1, nullptr) != nullptr &&
         out.size() < JSON_BUFFER_SIZE;
}

// Why a top-level field cannot be read.
std::string field_error(const FIELD& f) {
  if (f.value == nullptr) return yvn_format("Can't find pair with name \"%s\"", f.name);
  return yvn_format("Invalid value of \"%s\" \"%.64s\"", f.name, f.value);
}

// The entry with this key_orig, or nullptr. Entries are found by key_orig, compared exactly.
ACTIVE_CHECK* find_check(ACTIVE_STATE& state, std::string_view key_orig) {
  const auto it = state.index.find(key_orig);
  if (it != state.index.end() && it->second < state.checks.size() &&
      state.checks[it->second].key_orig == key_orig) {
    return &state.checks[it->second];
  }
  return nullptr;
}

void cannot_retrieve(const char* tag) {
  yvn_log(LOG_LEVEL_WARNING, "cannot retrieve value of tag \"%s\"", tag);
}

// Texts reused from one element to the next, so that reading an element allocates nothing.
struct SCRATCH {
  std::string text[5];
};

// Applies the fields of one element of "data"; a missing or unusable field skips it.
void apply_check(const FIELD* f, SCRATCH& scratch) {
  std::string& key = scratch.text[0];
  std::string& key_orig = scratch.text[1];
  std::string& text = scratch.text[2];
  if (!field_text(f[0], key) || key.empty()) return cannot_retrieve("key");
  if (!field_text(f[1], key_orig) || key_orig.empty()) key_orig = key;
  // A period below one second would run the check in every pass of the thread's loop, without
  // a pause: such an element is as unusable as one without a period.
  if (!field_text(f[2], text) || text.empty()) return cannot_retrieve("delay");
  const int delay = atoi_clamped(text);
  if (delay < 1) return cannot_retrieve("delay");
  uint64_t lastlogsize = 0;
  if (!field_text(f[3], text) || SUCCEED != parse_uint_range(text, text.size(), &lastlogsize,
                                                             sizeof(lastlogsize), 0, UINT64_MAX)) {
    return cannot_retrieve("lastlogsize");
  }
  int mtime = 0;
  if (!field_text(f[4], text) || text.empty()) {
    cannot_retrieve("mtime");
  } else {
    mtime = atoi_clamped(text);
  }
  add_check(key, key_orig, delay, lastlogsize, mtime);
}

// Applies the fields of one element of "regexp"; a missing or unusable field skips it.
void apply_regexp(const FIELD* f, SCRATCH& scratch) {
  std::string& name = scratch.text[0];
  std::string& expression = scratch.text[1];
  std::string& type = scratch.text[2];
  std::string& delimiter = scratch.text[3];
  std::string& case_sensitive = scratch.text[4];
  if (!field_text(f[0], name)) return cannot_retrieve("name");
  if (!field_text(f[1], expression) || expression.empty()) return cannot_retrieve("expression");
  if (!field_text(f[2], type) || type.empty()) return cannot_retrieve("expression_type");
  if (!field_text(f[3], delimiter)) return cannot_retrieve("exp_delimiter");
  if (!field_text(f[4], case_sensitive) || case_sensitive.empty()) {
    return cannot_retrieve("case_sensitive");
  }
  global_regexp_add(&active_regexps(), name, expression, atoi_clamped(type),
                    delimiter.empty() ? '\0' : delimiter[0],
                    static_cast<unsigned char>(atoi_clamped(case_sensitive)));
}

// The fields of an element of each array, in the order its apply function reads them.
constexpr const char* CHECK_FIELDS[] = {"key", "key_orig", "delay", "lastlogsize", "mtime"};
constexpr const char* REGEXP_FIELDS[] = {"name", "expression", "expression_type", "exp_delimiter",
                                         "case_sensitive"};

int parse_error(const char* reason) {
  yvn_log(LOG_LEVEL_ERROR, "cannot parse list of active checks: %s", reason);
  return FAIL;
}

// Applies every element of the array held by `array`, each of which must be an object with the
// fields `names`, and returns the position after the array. Null with the reason when the value is
// not an array or an element is not an object; the elements before it stay applied.
const char* for_each_object(const FIELD& array, const char* const (&names)[5],
                            void (*apply)(const FIELD*, SCRATCH&), std::string& reason) {
  if (array.value == nullptr || *array.value != '[') {
    reason = array.value == nullptr ? field_error(array)
                                    : yvn_format("\"%s\" is not an array", array.name);
    return nullptr;
  }
  SCRATCH scratch;
  const char* p = skip_blanks(array.value + 1);
  if (*p == ']') return p + 1;
  for (;;) {
    if (*p != '{') {
      reason = yvn_format("array element is not an object \"%.64s\"", p);
      return nullptr;
    }
    FIELD fields[5];
    for (size_t i = 0; i < 5; i++) fields[i].name = names[i];
    const char* end = find_fields(p, fields, skip_any);
    if (end == nullptr) {
      reason = yvn_format("Can't open JSON object or array \"%.64s\"", p);
      return nullptr;
    }
    apply(fields, scratch);
    p = skip_blanks(end);
    if (*p == ']') return p + 1;
    if (*p != ',') {
      reason = yvn_format("Can't open JSON object or array \"%.64s\"", p);
      return nullptr;
    }
    p = skip_blanks(p + 1);
  }
}

}  // namespace

std::vector<ACTIVE_CHECK>& active_check_list() { return active_state().checks; }
std::vector<GLOBAL_REGEXP>& active_regexps() { return active_state().regexps; }

int atoi_clamped(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

void init_active_metrics() {
  yvn_log(LOG_LEVEL_DEBUG, "In init_active_metrics()");
  ACTIVE_STATE& state = active_state();
  state.checks.clear();
  state.index.clear();
  state.regexps.clear();
  state.last_refresh_ret = SUCCEED;
  init_value_buffer();
}

void free_active_metrics() {
  yvn_log(LOG_LEVEL_DEBUG, "In free_active_metrics()");
  ACTIVE_STATE& state = active_state();
  std::vector<ACTIVE_CHECK>().swap(state.checks);
  decltype(state.index)().swap(state.index);
  global_regexp_clear(&state.regexps);
  std::vector<GLOBAL_REGEXP>().swap(state.regexps);
  free_value_buffer();
}

void disable_all_metrics() {
  yvn_log(LOG_LEVEL_DEBUG, "In disable_all_metrics()");
  for (ACTIVE_CHECK& c : active_check_list()) c.status = ACTIVE_STATUS_NOTSUPPORTED;
}

int get_min_nextcheck() {
  yvn_log(LOG_LEVEL_DEBUG, "In get_min_nextcheck()");
  int min = FAIL;
  for (const ACTIVE_CHECK& c : active_check_list()) {
    if (ACTIVE_STATUS_ACTIVE != c.status) continue;
    if (FAIL == min || c.nextcheck < min) min = c.nextcheck;
  }
  return min;
}

void add_check(std::string_view key, std::string_view key_orig, int refresh, uint64_t lastlogsize,
               int mtime) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() key:'%.*s' refresh:%d lastlogsize:%" PRIu64 " mtime:%d",
          "add_check", static_cast<int>(key.size()), key.data(), refresh, lastlogsize, mtime);
  ACTIVE_STATE& state = active_state();
  std::vector<ACTIVE_CHECK>& checks = state.checks;
  ACTIVE_CHECK* found = find_check(state, key_orig);
  if (found == nullptr) {
    // Restarted during an outage: the disk buffer holds lines the server has not seen yet, and
    // reading goes on after them rather than from where the server stopped.
    if (const std::optional<DISK_PROGRESS> held = take_buffered_progress(key_orig)) {
      if (held->mtime > mtime || (held->mtime == mtime && held->lastlogsize > lastlogsize)) {
        yvn_log(LOG_LEVEL_DEBUG, "lastlogsize:%" PRIu64 " mtime:%d taken from the disk buffer",
                held->lastlogsize, held->mtime);
        lastlogsize = held->lastlogsize;
        mtime = held->mtime;
      }
    }
    state.index[std::string(key_orig)] = checks.size();
    ACTIVE_CHECK& c = checks.emplace_back();
    c.key = key;
    c.key_orig = key_orig;
    c.refresh = refresh;
    c.nextcheck = 0;
    c.status = ACTIVE_STATUS_ACTIVE;
    c.lastlogsize = lastlogsize;
    c.mtime = mtime;
    c.skip_old = 0 == lastlogsize ? 1 : 0;
  } else {
    ACTIVE_CHECK& c = *found;
    if (c.key != key) {
      // The server expands the key differently now: another file, so its progress applies.
      c.key = key;
      c.lastlogsize = lastlogsize;
      c.mtime = mtime;
      c.in_large_record = 0;
      c.file_id_kind = 0;
      c.error_count = 0;
      std::vector<LOGFILE_INFO>().swap(c.logfiles);
    }
    if (c.refresh != refresh) {
      c.refresh = refresh;
      c.nextcheck = 0;
    }
    c.status = ACTIVE_STATUS_ACTIVE;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "add_check");
}

int parse_list_of_checks(const char* text, const char* host, unsigned short port) {
  yvn_log(LOG_LEVEL_DEBUG, "In parse_list_of_checks()");
  disable_all_metrics();

  JSON_READER reader;
  std::string value, reason;
  if (text == nullptr || *skip_blanks(text) == '\0') return parse_error("empty answer");
  if (SUCCEED != json_reader_open(text, reader)) return parse_error(json_last_error());
  // One walk over the top level. "data" may be large: when "response" came first and is
  // "success", the checks are applied as the walk crosses them, which also finds their end.
  FIELD top[] = {{"response"}, {"info"}, {"data"}, {"regexp"}};
  enum { DATA_LATER, DATA_APPLIED, DATA_FAILED } data = DATA_LATER;
  bool success = false;
  const auto skip = [&](int field, const char* at) -> const char* {
    if (0 == field) success = field_text(top[0], value) && value == "success";
    if (2 == field && success) {
      if (const char* end = for_each_object(top[2], CHECK_FIELDS, apply_check, reason)) {
        data = DATA_APPLIED;
        return end;
      }
      data = DATA_FAILED;
    }
    return json_skip_value(at);
  };
  find_fields(reader.start, top, skip);
  if (DATA_FAILED == data) return parse_error(reason.c_str());
  if (!field_text(top[0], value)) return parse_error(field_error(top[0]).c_str());
  if (value != "success") {
    std::string info;
    if (field_text(top[1], info, true)) {
      yvn_log(LOG_LEVEL_WARNING, "no active checks on server [%s:%hu]: %s", host, port,
              info.c_str());
    } else {
      yvn_log(LOG_LEVEL_WARNING, "no active checks on server");
    }
    return FAIL;
  }
  if (DATA_LATER == data && !for_each_object(top[2], CHECK_FIELDS, apply_check, reason)) {
    return parse_error(reason.c_str());
  }

  global_regexp_clear(&active_regexps());
  if (top[3].value == nullptr) return SUCCEED;
  if (!for_each_object(top[3], REGEXP_FIELDS, apply_regexp, reason)) {
    return parse_error(reason.c_str());
  }
  return SUCCEED;
}

std::string build_active_checks_request() {
  const AGENT_CONFIG& c = agent_config;
  JSON_BUILDER j;
  json_builder_init(j, 512);
  json_builder_add_string(j, "request", "active checks", JSON_TYPE_STRING);
  json_builder_add_string(j, "host", c.hostname ? c.hostname->c_str() : "", JSON_TYPE_STRING);

  if (c.host_metadata && !c.host_metadata->empty()) {
    json_builder_add_string(j, "host_metadata", c.host_metadata->c_str(), JSON_TYPE_STRING);
  } else if (c.host_metadata_item && !c.host_metadata_item->empty()) {
    const char* item = c.host_metadata_item->c_str();
    ITEM_RESULT result;
    const std::string* text = nullptr;
    if (SUCCEED == evaluate_item(item, EVAL_LOCAL, &result)) {
      text = get_result_str(&result, RESULT_STRING);
    }
    if (text == nullptr) {
      yvn_log(LOG_LEVEL_WARNING,
              "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" "
              "configuration parameter",
              item);
    } else if (SUCCEED != is_valid_utf8(*text)) {
      yvn_log(LOG_LEVEL_WARNING,
              "cannot get host metadata using \"%s\" item specified by \"HostMetadataItem\" "
              "configuration parameter: returned value is not an UTF-8 string",
              item);
    } else {
      std::string metadata = *text;
      if (utf8_length(metadata) > HOST_METADATA_CHARS) {
        yvn_log(LOG_LEVEL_WARNING,
                "the returned value of \"%s\" item specified by \"HostMetadataItem\" "
                "configuration parameter is too long, using first %d characters",
                item, static_cast<int>(HOST_METADATA_CHARS));
        metadata.resize(utf8_prefix_bytes(metadata, HOST_METADATA_CHARS));
      }
      json_builder_add_string(j, "host_metadata", metadata.c_str(), JSON_TYPE_STRING);
    }
    free_item_result(&result);
  }

  if (c.listen_ip && !c.listen_ip->empty()) {
    const std::string first = c.listen_ip->substr(0, c.listen_ip->find(','));
    json_builder_add_string(j, "ip", first.c_str(), JSON_TYPE_STRING);
  }
  if (DEFAULT_LISTEN_PORT != c.listen_port) {
    json_builder_add_uint64(j, "port", static_cast<uint64_t>(c.listen_port));
  }
  std::string text = std::move(j.buffer);
  return text;
}

int refresh_active_checks(const char* host, unsigned short port) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%hu", "refresh_active_checks", host, port);
  if (active_stopping()) {
    yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s (the agent is stopping)", "refresh_active_checks",
            result_code_name(FAIL));
    return FAIL;
  }
  std::string request = build_active_checks_request();

  int& last_refresh_ret = active_state().last_refresh_ret;
  const ACTIVE_EXCHANGE exchange{.host = host,
                                 .port = port,
                                 .timeout = agent_config.timeout,
                                 .before_read = "before read",
                                 .recv_flags = YVN_TCP_READ_TO_CLOSE};
  std::string answer, error;
  const char* step = nullptr;
  const int ret = active_exchange(exchange, request, &answer, &step, &error);
  if (SUCCEED == ret) {
    yvn_log(LOG_LEVEL_DEBUG, "got [%s]", answer.c_str());
    if (SUCCEED != last_refresh_ret) {
      yvn_log(LOG_LEVEL_WARNING, "active check configuration update from [%s:%hu] is working again",
              host, port);
    }
    parse_list_of_checks(answer.c_str(), host, port);
  }
  if (SUCCEED != ret && SUCCEED == last_refresh_ret) {
    yvn_log(LOG_LEVEL_WARNING,
            "active check configuration update from [%s:%hu] started to fail (%s)", host, port,
            error.c_str());
  }
  last_refresh_ret = ret;
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "refresh_active_checks", result_code_name(ret));
  return ret;
}
