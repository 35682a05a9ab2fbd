// Item key syntax: splitting a key into name and parameters, the parameter grammar with quoting
// and bracketed arrays, the parsed request, and the check of user-parameter arguments.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "yvncommon/common.h"
#include "yvnexec/execute.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

bool is_item_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

namespace {

// Shared by both split forms: the name is key[0, name_len), the parameter text params_begin..
// params_end (exclusive).
int split_key_parts(std::string_view key, size_t* name_len, size_t* params_begin,
                    size_t* params_end) {
  if (key.empty() || !is_item_key_char(key[0])) return KEY_INVALID;
  size_t i = 1;
  while (i < key.size() && is_item_key_char(key[i])) ++i;
  *name_len = i;
  if (i == key.size()) {
    *params_begin = *params_end = i;
    return KEY_WITHOUT_PARAMS;
  }
  // The '[' and the final ']' are different characters, so they are never the same byte.
  if (key[i] != '[' || key.back() != ']') return KEY_INVALID;
  *params_begin = i + 1;
  *params_end = key.size() - 1;
  return KEY_WITH_PARAMS;
}

}  // namespace

int split_item_key(std::string_view key, std::string& name, std::string& params) {
  size_t name_len, begin, end;
  int kind = split_key_parts(key, &name_len, &begin, &end);
  if (kind == KEY_INVALID) return KEY_INVALID;
  name.assign(key.substr(0, name_len));
  params.assign(key.substr(begin, end - begin));
  return kind;
}

int split_item_key_buf(std::string_view key, char* name, size_t name_size, char* params,
                       size_t params_size) {
  size_t name_len, begin, end;
  int kind = split_key_parts(key, &name_len, &begin, &end);
  if (kind == KEY_INVALID) return KEY_INVALID;
  size_t params_len = end - begin;
  if ((name != nullptr && name_len >= name_size) ||
      (params != nullptr && params_len >= params_size)) {
    return KEY_INVALID;
  }
  if (name != nullptr) {
    std::memcpy(name, key.data(), name_len);
    name[name_len] = '\0';
  }
  if (params != nullptr) {
    std::memcpy(params, key.data() + begin, params_len);
    params[params_len] = '\0';
  }
  return kind;
}

namespace {

enum class ScanResult { done, malformed, too_few, sink_full };

// Runs the parameter grammar over `text`. The characters of parameter `want` (1-based; 0 selects
// every parameter) go to sink(index, c), which returns false to stop. With want > 0 the scan ends
// as soon as that parameter is complete; otherwise it reads the whole text and *count receives
// the number of parameters.
//
// Inside an array, a quoted element is kept as written, escaped quotes included, and `\"` does not
// close it; so counting and extraction always agree on where an element ends.
template <typename Sink>
ScanResult scan_params(std::string_view text, int want, Sink&& sink, int* count) {
  enum class State { between, quoted, unquoted };
  State state = State::between;
  int depth = 0;
  int index = 1;
  // After a closing quote or bracket: only spaces, then ',' or the end (or ']' inside an array).
  bool must_separate = false;

  auto emit = [&](char c) { return (want != 0 && index != want) || sink(index, c); };

  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (state) {
      case State::between:
        if (c == ' ') break;
        if (must_separate) {
          if (c != ',' && !(c == ']' && depth > 0)) return ScanResult::malformed;
          must_separate = false;
        }
        if (c == ',') {
          if (depth == 0) {
            if (index == want) return ScanResult::done;
            ++index;
          } else if (!emit(c)) {
            return ScanResult::sink_full;
          }
        } else if (c == '"') {
          if (depth > 0 && !emit(c)) return ScanResult::sink_full;
          state = State::quoted;
        } else if (c == '[') {
          // The outer brackets of an array parameter are not part of its value.
          if (depth > 0 && !emit(c)) return ScanResult::sink_full;
          ++depth;
        } else if (c == ']' && depth > 0) {
          --depth;
          if (depth > 0 && !emit(c)) return ScanResult::sink_full;
          must_separate = true;
        } else {
          if (!emit(c)) return ScanResult::sink_full;
          state = State::unquoted;
        }
        break;
      case State::quoted:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
          if (depth > 0) {
            if (!emit('\\') || !emit('"')) return ScanResult::sink_full;
          } else if (!emit('"')) {
            return ScanResult::sink_full;
          }
          ++i;
        } else if (c == '"') {
          if (depth > 0 && !emit(c)) return ScanResult::sink_full;
          state = State::between;
          must_separate = true;
        } else if (!emit(c)) {
          return ScanResult::sink_full;
        }
        break;
      case State::unquoted:
        if (c == ',' || (c == ']' && depth > 0)) {
          // The terminator belongs to the state between parameters: read it again there.
          state = State::between;
          --i;
        } else if (!emit(c)) {
          return ScanResult::sink_full;
        }
        break;
    }
  }
  if (state == State::quoted || depth > 0) return ScanResult::malformed;
  if (count != nullptr) *count = index;
  if (want > 0 && index < want) return ScanResult::too_few;
  return ScanResult::done;
}

}  // namespace

int count_key_params(std::string_view params) {
  int count = 0;
  auto ignore = [](int, char) { return true; };
  if (scan_params(params, 0, ignore, &count) != ScanResult::done) return 0;
  return count;
}

int count_key_params(const char* params) {
  return params == nullptr ? 0 : count_key_params(std::string_view(params));
}

int copy_key_param(std::string_view params, int n, char* buf, size_t size) {
  if (size == 0 || buf == nullptr) return 1;
  buf[0] = '\0';
  if (n < 1) return 1;
  size_t len = 0;
  auto put = [&](int, char c) {
    if (len + 1 >= size) return false;
    buf[len++] = c;
    return true;
  };
  ScanResult result = scan_params(params, n, put, nullptr);
  if (result == ScanResult::too_few) len = 0;
  buf[len] = '\0';
  return result == ScanResult::done ? 0 : 1;
}

int key_param_length(std::string_view params, int n, size_t* length) {
  if (n < 1) return 1;
  size_t len = 0;
  auto counter = [&](int, char) {
    ++len;
    return true;
  };
  if (scan_params(params, n, counter, nullptr) != ScanResult::done) return 1;
  if (length != nullptr) *length = len;
  return 0;
}

std::optional<std::string> dup_key_param(std::string_view params, int n) {
  size_t len = 0;
  if (key_param_length(params, n, &len) != 0) return std::nullopt;
  std::string value;
  value.reserve(len);
  auto put = [&](int, char c) {
    value.push_back(c);
    return true;
  };
  if (scan_params(params, n, put, nullptr) != ScanResult::done) return std::nullopt;
  return value;
}

void init_item_request(ITEM_REQUEST* request) {
  request->key_name.clear();
  request->params.clear();
}

void free_item_request(ITEM_REQUEST* request) {
  request->key_name.clear();
  request->key_name.shrink_to_fit();
  request->params.clear();
  request->params.shrink_to_fit();
}

void clear_request_params(ITEM_REQUEST* request) { request->params.clear(); }

void push_request_param(ITEM_REQUEST* request, std::string param) {
  request->params.emplace_back(std::move(param));
}

int request_param_count(const ITEM_REQUEST& request) {
  return static_cast<int>(request.params.size());
}

const char* request_param(const ITEM_REQUEST& request, int i) {
  if (i < 0 || static_cast<size_t>(i) >= request.params.size()) return nullptr;
  const std::optional<std::string>& param = request.params[static_cast<size_t>(i)];
  return param ? param->c_str() : nullptr;
}

std::string_view request_param_or_empty(const ITEM_REQUEST& request, int i) {
  const char* text = request_param(request, i);
  return text != nullptr ? text : "";
}

// Extracting every parameter in one pass keeps a key with many parameters linear in its length
// (one extraction per position would read the text once per parameter).
int parse_item_request(std::string_view key, ITEM_REQUEST* request) {
  init_item_request(request);
  size_t name_len, begin, end;
  int kind = split_key_parts(key, &name_len, &begin, &end);
  if (kind == KEY_INVALID) return FAIL;
  if (kind == KEY_WITH_PARAMS) {
    std::string_view params = key.substr(begin, end - begin);
    int count = count_key_params(params);
    if (count == 0) return FAIL;
    request->params.assign(static_cast<size_t>(count), std::string());
    auto put = [&](int index, char c) {
      request->params[static_cast<size_t>(index - 1)]->push_back(c);
      return true;
    };
    if (scan_params(params, 0, put, nullptr) != ScanResult::done) {
      init_item_request(request);
      return FAIL;
    }
  }
  request->key_name.assign(key.substr(0, name_len));
  return SUCCEED;
}

int check_param_chars(std::string_view param, std::string& error) {
  if (item_settings.unsafe_user_parameters == 1) return SUCCEED;
  if (param.find_first_of(EXECUTE_SHELL_SPECIAL_CHARS) == std::string_view::npos) return SUCCEED;

  std::string list;
  for (const char* c = EXECUTE_SHELL_SPECIAL_CHARS; *c != '\0'; ++c) {
    if (!list.empty()) list += ", ";
    if (std::isprint(static_cast<unsigned char>(*c))) {
      list += *c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(*c));
      list += hex;
    }
  }
  error = "special characters \"" + list + "\" are not allowed in the parameters";
  return FAIL;
}
