// The list of active checks, the "active checks" exchange and the global regexps of the calling
// thread (active_state.h).
#include "yelvan_agent/active_checks.h"

#include <cinttypes>
#include <climits>
#include <span>

#include "yelvan_agent/active_buffer.h"
#include "yelvan_agent/active_net.h"
#include "yelvan_agent/active_state.h"
#include "yvncommon/common.h"
#include "yvncommon/config_values.h"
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

// Finds the first pair of each name in one walk over the object: the answer may hold thousands
// of elements, and looking each field up by name would walk every element once per field.
void find_fields(const JSON_READER& object, std::span<FIELD> fields) {
  std::string name;
  size_t missing = fields.size();
  for (const char* value = json_reader_next_pair(object, nullptr, name, JSON_BUFFER_SIZE);
       value != nullptr && missing > 0;
       value = json_reader_next_pair(object, value, name, JSON_BUFFER_SIZE)) {
    for (FIELD& f : fields) {
      if (f.value == nullptr && name == f.name) {
        f.value = value;
        missing--;
        break;
      }
    }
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

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  return p;
}

// The element after the container `element` of a validated array, or null at the array's end.
// Starting from the container's closing bracket spares a second walk over the element.
const char* next_after(const JSON_READER& array, const JSON_READER& element) {
  const char* p = skip_blanks(element.end + 1);
  if (p >= array.end || *p != ',') return nullptr;
  p = skip_blanks(p + 1);
  return p < array.end ? p : nullptr;
}

void cannot_retrieve(const char* tag) {
  yvn_log(LOG_LEVEL_WARNING, "cannot retrieve value of tag \"%s\"", tag);
}

// Applies one element of "data"; a missing or unusable field skips it.
void apply_check(const JSON_READER& item) {
  FIELD f[] = {{"key"}, {"key_orig"}, {"delay"}, {"lastlogsize"}, {"mtime"}};
  find_fields(item, f);
  std::string key, key_orig, text;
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

// Applies one element of "regexp"; a missing or unusable field skips it.
void apply_regexp(const JSON_READER& item) {
  FIELD f[] = {
      {"name"}, {"expression"}, {"expression_type"}, {"exp_delimiter"}, {"case_sensitive"}};
  find_fields(item, f);
  std::string name, expression, type, delimiter, case_sensitive;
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

int parse_error(const char* reason) {
  yvn_log(LOG_LEVEL_ERROR, "cannot parse list of active checks: %s", reason);
  return FAIL;
}

// Opens the field's value as an array. False with the reason when it is not one.
bool open_array(const FIELD& f, JSON_READER& array, std::string& reason) {
  if (f.value == nullptr || *f.value != '[') {
    reason = f.value == nullptr ? field_error(f) : yvn_format("\"%s\" is not an array", f.name);
    return false;
  }
  if (SUCCEED != json_reader_open_brackets(f.value, array)) {
    reason = json_last_error();
    return false;
  }
  return true;
}

// Calls apply on each element of the array, which must be an object. False with the reason when
// one is not.
bool for_each_object(const JSON_READER& array, void (*apply)(const JSON_READER&),
                     std::string& reason) {
  JSON_READER item;
  for (const char* p = json_reader_next(array, nullptr); p != nullptr;
       p = next_after(array, item)) {
    if (*p != '{') {
      reason = yvn_format("array element is not an object \"%.64s\"", p);
      return false;
    }
    if (SUCCEED != json_reader_open_brackets(p, item)) {
      reason = json_last_error();
      return false;
    }
    apply(item);
  }
  return true;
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
  state.regexps.clear();
  state.last_refresh_ret = SUCCEED;
  init_value_buffer();
}

void free_active_metrics() {
  yvn_log(LOG_LEVEL_DEBUG, "In free_active_metrics()");
  ACTIVE_STATE& state = active_state();
  std::vector<ACTIVE_CHECK>().swap(state.checks);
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
  std::vector<ACTIVE_CHECK>& checks = active_check_list();
  ACTIVE_CHECK* found = nullptr;
  for (ACTIVE_CHECK& c : checks) {
    if (c.key_orig == key_orig) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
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
  // One walk over the top level: "data" may be large, and each look-up by name would cross it.
  FIELD top[] = {{"response"}, {"info"}, {"data"}, {"regexp"}};
  find_fields(reader, top);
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

  JSON_READER array;
  if (!open_array(top[2], array, reason) || !for_each_object(array, apply_check, reason)) {
    return parse_error(reason.c_str());
  }

  global_regexp_clear(&active_regexps());
  if (top[3].value == nullptr) return SUCCEED;
  if (!open_array(top[3], array, reason) || !for_each_object(array, apply_regexp, reason)) {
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
  int ret = FAIL;
  std::string error;
  TCP_SOCKET sock;
  if (SUCCEED == active_connect(sock, host, port, agent_config.timeout)) {
    yvn_log(LOG_LEVEL_DEBUG, "sending [%s]", request.c_str());
    if (SUCCEED == yvn_tcp_send(sock, request, YVN_TCP_FRAMED, 0)) {
      yvn_log(LOG_LEVEL_DEBUG, "before read");
      char* answer = nullptr;
      const int received = active_recv(sock, &answer, YVN_TCP_READ_TO_CLOSE);
      if (received > 0) {
        ret = SUCCEED;
        yvn_log(LOG_LEVEL_DEBUG, "got [%s]", answer);
        if (SUCCEED != last_refresh_ret) {
          yvn_log(LOG_LEVEL_WARNING,
                  "active check configuration update from [%s:%hu] is working again", host, port);
        }
        parse_list_of_checks(answer, host, port);
      } else if (0 == received) {
        error = ACTIVE_NO_ANSWER;
      }
    }
    yvn_tcp_close(sock);
  }
  if (SUCCEED != ret && SUCCEED == last_refresh_ret) {
    yvn_log(LOG_LEVEL_WARNING,
            "active check configuration update from [%s:%hu] started to fail (%s)", host, port,
            error.empty() ? yvn_tcp_last_error() : error.c_str());
  }
  last_refresh_ret = ret;
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "refresh_active_checks", result_code_name(ret));
  return ret;
}
