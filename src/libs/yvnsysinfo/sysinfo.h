// Item keys and their parameters, item results, the metric registry and the evaluation entry.
// The registry is filled by the main thread before any worker starts and only read afterwards,
// so evaluate_item takes no lock and may run in any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- Item keys and request parameters ----

// Outcomes of splitting a key into name and parameter text.
constexpr int KEY_INVALID = 0;
constexpr int KEY_WITHOUT_PARAMS = 1;
constexpr int KEY_WITH_PARAMS = 2;

// One parsed item key. An entry of `params` is std::nullopt when that parameter could not be
// extracted. Handlers read parameters only through request_param.
struct ITEM_REQUEST {
  std::string key_name;
  std::vector<std::optional<std::string>> params;
};

// The longest item key evaluated: room for a command line or a path at the longest Windows takes
// (32,767 UTF-16 units, up to 98,301 bytes of UTF-8) with the rest of a key. Longer keys are
// refused before anything of them is copied.
constexpr size_t ITEM_KEY_MAX_LEN = 131072;

// True for the characters a key name may hold: ASCII letters, digits, '.', '_' and '-'.
bool is_item_key_char(char c);

// Splits `key` into its name and the text between '[' and the final ']'. Returns a KEY_* outcome;
// `params` is "" for KEY_WITHOUT_PARAMS. The outputs are only meaningful when the key is valid.
int split_item_key(std::string_view key, std::string& name, std::string& params);
// As split_item_key into caller buffers, either of which may be nullptr (then it is not filled).
// A part whose length is >= its buffer size makes the key KEY_INVALID.
int split_item_key_buf(std::string_view key, char* name, size_t name_size, char* params,
                       size_t params_size);

// Number of parameters in a parameter text (>= 1; "" holds one empty parameter), or 0 when the
// text is malformed. The pointer form also answers 0 for nullptr (an absent text).
int count_key_params(std::string_view params);
int count_key_params(const char* params);
// Extracts parameter `n` (1-based), unquoted, into `buf` (NUL-terminated). 0 on success, 1 on
// failure: no room, malformed text, or fewer than n parameters (buf then holds "").
int copy_key_param(std::string_view params, int n, char* buf, size_t size);
// 0 and the length copy_key_param would write for parameter `n`, or 1 on failure.
int key_param_length(std::string_view params, int n, size_t* length);
// Parameter `n` as a new string, or std::nullopt on failure.
std::optional<std::string> dup_key_param(std::string_view params, int n);

// SUCCEED with `request` filled, or FAIL (malformed key; the request is then left empty).
int parse_item_request(std::string_view key, ITEM_REQUEST* request);
void init_item_request(ITEM_REQUEST* request);
void free_item_request(ITEM_REQUEST* request);
// Drops every parameter; the name stays.
void clear_request_params(ITEM_REQUEST* request);
void push_request_param(ITEM_REQUEST* request, std::string param);
int request_param_count(const ITEM_REQUEST& request);
// Parameter i (0-based), or nullptr when the request has no such parameter or it could not be
// extracted. The text belongs to the request.
const char* request_param(const ITEM_REQUEST& request, int i);
// As request_param, with "" for an absent parameter: what the handlers call "empty".
std::string_view request_param_or_empty(const ITEM_REQUEST& request, int i);

// SUCCEED, or FAIL with the reason in `error` when `param` holds a character that must not reach
// a user parameter's command line (always SUCCEED when UnsafeUserParameters is 1).
int check_param_chars(std::string_view param, std::string& error);

// ---- Item results ----

constexpr unsigned RESULT_UINT = 0x01;
constexpr unsigned RESULT_FLOAT = 0x02;
constexpr unsigned RESULT_STRING = 0x04;
constexpr unsigned RESULT_TEXT = 0x08;
constexpr unsigned RESULT_MESSAGE = 0x20;

// The value of one evaluation. `value_types` tells which members hold a value; get_result_as adds
// converted kinds, so several may be set at once.
struct ITEM_RESULT {
  unsigned value_types = 0;
  uint64_t uint_value = 0;
  double float_value = 0.0;
  std::string string_value;
  std::string text_value;
  std::string message;
};

void init_item_result(ITEM_RESULT* result);
void free_item_result(ITEM_RESULT* result);
void result_set_uint(ITEM_RESULT* result, uint64_t value);
void result_set_float(ITEM_RESULT* result, double value);
void result_set_string(ITEM_RESULT* result, std::string value);
void result_set_text(ITEM_RESULT* result, std::string value);
void result_set_message(ITEM_RESULT* result, std::string value);

// The member holding `kind` (one RESULT_* bit), converting from the kinds present and caching the
// conversion when it succeeds; nullptr when no value of that kind can be had. The pointer is to
// uint64_t for RESULT_UINT, double for RESULT_FLOAT and std::string for the others; the typed
// forms below spare callers the cast.
void* get_result_as(ITEM_RESULT* result, int kind);
inline uint64_t* get_result_uint(ITEM_RESULT* result) {
  return static_cast<uint64_t*>(get_result_as(result, RESULT_UINT));
}
inline double* get_result_float(ITEM_RESULT* result) {
  return static_cast<double*>(get_result_as(result, RESULT_FLOAT));
}
// `kind` is RESULT_STRING, RESULT_TEXT or RESULT_MESSAGE (others give nullptr).
inline std::string* get_result_str(ITEM_RESULT* result, int kind) {
  if (kind != RESULT_STRING && kind != RESULT_TEXT && kind != RESULT_MESSAGE) return nullptr;
  return static_cast<std::string*>(get_result_as(result, kind));
}

// ---- Metric registry ----

constexpr unsigned METRIC_FLAG_PARAMS = 0x01;
constexpr unsigned METRIC_FLAG_USERPARAM = 0x04;

constexpr int METRIC_OK = 0;
constexpr int METRIC_FAIL = 1;

// Handlers get the parsed request and an empty result; they return METRIC_OK with one value set,
// or METRIC_FAIL. They must be safe to run in several threads at once and must not throw.
using METRIC_HANDLER = int (*)(const ITEM_REQUEST& request, ITEM_RESULT& result);

// One row of the registry. `arg`: for built-in rows the sample parameters print mode shows, for
// user parameters the command line.
struct METRIC {
  std::string key;
  unsigned flags = 0;
  METRIC_HANDLER handler = nullptr;
  std::optional<std::string> arg;
};

// Set when the key comes from the agent's own configuration; lets system.run through even when
// remote commands are disabled.
constexpr unsigned EVAL_LOCAL = 0x01;

// Builds the registry from the built-in tables. Ends the process (status 1) on a duplicate key.
void load_metric_tables();
// Appends a copy of `metric`; FAIL with "key \"...\" already exists" in `error` on a duplicate.
int register_metric(const METRIC& metric, std::string& error);
void free_metric_list();
// The registry rows in registration order.
const std::vector<METRIC>& metric_list();

// Adds a row for one UserParameter: `key` is a name, or a name with the parameter text "*".
// FAIL with "syntax error" or register_metric's text in `error`.
int register_user_parameter(std::string_view key, std::string_view command, std::string& error);
// Registers each "key,command" line; ends the process (status 1) on a bad one.
void load_user_parameter_lines(const std::vector<std::string>& lines);
// Puts the request's parameters into `command` ($0, $1..$9, $$). FAIL with the reason in `error`
// when a parameter holds a refused character.
int substitute_user_params(std::string_view command, const ITEM_REQUEST& request, std::string& out,
                           std::string& error);

// Evaluates one item key. SUCCEED with the value in `result`, or NOTSUPPORTED with the message
// "YVN_NOTSUPPORTED". `result` is (re)initialised first; release it with free_item_result.
int evaluate_item(std::string_view key, unsigned flags, ITEM_RESULT* result);

// Test mode: evaluates `key` and prints one line on standard output (key padded to 45 columns,
// then the kinds present). Print mode: one such line per registry row, then one per alias.
void print_item_test(std::string_view key);
void print_all_items();
