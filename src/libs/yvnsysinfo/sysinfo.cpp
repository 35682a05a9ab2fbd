// The metric registry, item results with their conversions, user parameters, item evaluation and
// the print and test output. The registry is written by the main thread before any worker starts
// and only read afterwards, so evaluation takes no lock.
#include "yvnsysinfo/sysinfo.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Turns an item key into a value: evaluate_item resolves aliases, evaluate_request parses the key,
// finds its row in this vector and calls the row's handler, which stores its value through the
// result_set_* functions. Readers then ask get_result_as for a kind, which converts and caches on
// demand. load_metric_tables empties the registry before filling it, so user parameters have to be
// registered after it. find_metric hands out pointers into the vector, and a later registration
// may move the rows.
std::vector<METRIC> metrics;

// Longest key name and parameter text of a UserParameter key.
constexpr size_t USER_KEY_BUFFER_SIZE = 2048;

// Widest number text get_result_as reads as an unsigned value: 20 digits of 2^64-1 and one more.
constexpr size_t UINT_TEXT_MAX = 21;

// The row's sample parameters, or this system's own for its key.
const char* sample_params(const METRIC_ROW& row) {
  for (const METRIC_SAMPLE& sample : platform_sample_params()) {
    if (std::string_view(sample.key) == row.key) return sample.arg;
  }
  return row.arg;
}

void register_metric_rows(std::span<const METRIC_ROW> rows) {
  std::string error;
  for (const METRIC_ROW& row : rows) {
    METRIC metric;
    metric.key = row.key;
    metric.flags = row.flags;
    metric.handler = row.handler;
    if (const char* arg = sample_params(row)) metric.arg = arg;
    if (register_metric(metric, error) != SUCCEED) {
      yvn_log(LOG_LEVEL_CRITICAL, "cannot add item key: %s", error.c_str());
      std::exit(EXIT_FAILURE);
    }
  }
}

const METRIC_ROW system_hostname_row = {"system.hostname", METRIC_FLAG_PARAMS,
                                        metric_system_hostname, nullptr};

}  // namespace

// ---- Registry ----

void load_metric_tables() {
  metrics.clear();
  register_metric_rows(agent_metric_table());
  register_metric_rows(common_metric_table());
  register_metric_rows(platform_metric_table());
  register_metric_rows(simple_metric_table());
  register_metric_rows(std::span(&system_hostname_row, 1));
}

int register_metric(const METRIC& metric, std::string& error) {
  // Names are compared exactly, and built-in rows and user parameters share this one list, so a
  // user parameter cannot replace a built-in key.
  for (const METRIC& row : metrics) {
    if (row.key == metric.key) {
      error = yvn_format("key \"%s\" already exists", metric.key.c_str());
      return FAIL;
    }
  }
  metrics.push_back(metric);
  return SUCCEED;
}

void free_metric_list() {
  metrics.clear();
  metrics.shrink_to_fit();
}

const std::vector<METRIC>& metric_list() { return metrics; }

// ---- Results ----

void init_item_result(ITEM_RESULT* result) {
  // The zeroed mask is what marks every value as absent. Clearing the strings drops their text but
  // normally keeps their storage for reuse, which free_item_result asks to give back.
  result->value_types = 0;
  result->uint_value = 0;
  result->float_value = 0.0;
  result->string_value.clear();
  result->text_value.clear();
  result->message.clear();
}

void free_item_result(ITEM_RESULT* result) {
  init_item_result(result);
  result->string_value.shrink_to_fit();
  result->text_value.shrink_to_fit();
  result->message.shrink_to_fit();
}

// Like the other setters, this adds its own bit and leaves the rest alone, so a converted value
// stands beside the one it came from.
void result_set_uint(ITEM_RESULT* result, uint64_t value) {
  result->uint_value = value;
  result->value_types |= RESULT_UINT;
}

void result_set_float(ITEM_RESULT* result, double value) {
  result->float_value = value;
  result->value_types |= RESULT_FLOAT;
}

void result_set_string(ITEM_RESULT* result, std::string value) {
  result->string_value = std::move(value);
  result->value_types |= RESULT_STRING;
}

void result_set_text(ITEM_RESULT* result, std::string value) {
  result->text_value = std::move(value);
  result->value_types |= RESULT_TEXT;
}

void result_set_message(ITEM_RESULT* result, std::string value) {
  result->message = std::move(value);
  result->value_types |= RESULT_MESSAGE;
}

namespace {

// The string or, failing that, the text, as the source of a number; nullptr when neither is set.
std::string* number_source(ITEM_RESULT* result) {
  if (result->value_types & RESULT_STRING) return &result->string_value;
  if (result->value_types & RESULT_TEXT) return &result->text_value;
  return nullptr;
}

// Numbers often arrive quoted or padded from scripts; the source stays trimmed afterwards.
void trim_number_text(std::string& text) {
  // The plus sign is dropped only in front: a quoted "+42" becomes 42, while 42+ keeps its sign.
  rtrim_chars(text, " \"");
  ltrim_chars(text, " \"+");
}

// Truncation toward zero as a signed 64-bit integer whose bits are taken unsigned; values the
// signed type cannot hold (and NaN) give 2^63, as the processor's own conversion does.
uint64_t double_to_uint(double value) {
  // The test is written negated because NaN fails every comparison and so lands here too. The
  // upper bound is exclusive since 2^63 itself does not fit, and casting a value out of range
  // would be undefined.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return UINT64_C(1) << 63;
  // Going through the signed type gives negative values a defined result: -1.5 becomes -1 and then
  // 18446744073709551615.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

bool convert_to_uint(ITEM_RESULT* result) {
  if (result->value_types & RESULT_FLOAT) {
    result_set_uint(result, double_to_uint(result->float_value));
    return true;
  }
  std::string* source = number_source(result);
  if (source == nullptr) return false;
  // Both calls edit the stored value itself, even if the conversion then fails, so a later read of
  // the string or text sees the shortened form.
  trim_number_text(*source);
  strip_trailing_zeros(*source);
  // A longer text would only be read in part.
  if (source->size() > UINT_TEXT_MAX) return false;
  uint64_t value = 0;
  if (parse_uint_range(*source, UINT_TEXT_MAX, &value, sizeof value, 0, UINT64_MAX) != SUCCEED) {
    return false;
  }
  result_set_uint(result, value);
  return true;
}

bool convert_to_float(ITEM_RESULT* result) {
  if (result->value_types & RESULT_UINT) {
    // Above 2^53 a double cannot hold every integer: 9007199254740993 becomes 9007199254740992.
    result_set_float(result, static_cast<double>(result->uint_value));
    return true;
  }
  std::string* source = number_source(result);
  if (source == nullptr) return false;
  trim_number_text(*source);
  // strtod alone would read "12abc" as 12 and accept "inf", so the whole text is checked first.
  if (is_decimal_number(*source) != SUCCEED) return false;
  result_set_float(result, std::strtod(source->c_str(), nullptr));
  return true;
}

// Decimal digits of the unsigned value or "%lf" of the double, whichever is set (in that order).
bool number_as_text(const ITEM_RESULT* result, std::string& out) {
  if (result->value_types & RESULT_UINT) {
    out = yvn_format("%" PRIu64, result->uint_value);
    return true;
  }
  if (result->value_types & RESULT_FLOAT) {
    // This form has six decimals, so 0.1 becomes "0.100000" and 0.0000001 becomes "0.000000".
    out = yvn_format("%lf", result->float_value);
    return true;
  }
  return false;
}

bool convert_to_string(ITEM_RESULT* result) {
  std::string value;
  if (result->value_types & RESULT_TEXT) {
    const std::string& text = result->text_value;
    // A string is the first line of the text: "a\r\nb" gives "a". Without a line break the search
    // returns npos and substr takes everything; a leading break gives an empty string that still
    // counts as set.
    value = text.substr(0, text.find_first_of("\r\n"));
  } else if (!number_as_text(result, value)) {
    return false;
  }
  result_set_string(result, std::move(value));
  return true;
}

bool convert_to_text(ITEM_RESULT* result) {
  std::string value;
  if (result->value_types & RESULT_STRING) {
    value = result->string_value;
  } else if (!number_as_text(result, value)) {
    return false;
  }
  result_set_text(result, std::move(value));
  return true;
}

}  // namespace

// The pointer leads into the result and must not be used after the result is initialised again or
// freed. A kind that is already set is returned as it stands, so changing a number later does not
// update strings converted from it. A mask of several bits matches no case and gives nullptr.
void* get_result_as(ITEM_RESULT* result, int kind) {
  switch (kind) {
    case RESULT_UINT:
      if ((result->value_types & RESULT_UINT) || convert_to_uint(result)) {
        return &result->uint_value;
      }
      return nullptr;
    case RESULT_FLOAT:
      if ((result->value_types & RESULT_FLOAT) || convert_to_float(result)) {
        return &result->float_value;
      }
      return nullptr;
    case RESULT_STRING:
      if ((result->value_types & RESULT_STRING) || convert_to_string(result)) {
        return &result->string_value;
      }
      return nullptr;
    case RESULT_TEXT:
      if ((result->value_types & RESULT_TEXT) || convert_to_text(result)) {
        return &result->text_value;
      }
      return nullptr;
    case RESULT_MESSAGE:
      // A message is neither made from a value nor used as the source of one.
      return (result->value_types & RESULT_MESSAGE) ? &result->message : nullptr;
    default:
      return nullptr;
  }
}

// ---- User parameters ----

int register_user_parameter(std::string_view key, std::string_view command, std::string& error) {
  char name[USER_KEY_BUFFER_SIZE];
  char params[USER_KEY_BUFFER_SIZE];
  int kind = split_item_key_buf(key, name, sizeof name, params, sizeof params);
  // "ping" and "ping[*]" are accepted, "ping[a]" is not. A name or parameter text of 2048
  // characters or more does not fit its buffer and is a syntax error as well.
  if (kind == KEY_INVALID || (kind == KEY_WITH_PARAMS && std::strcmp(params, "*") != 0)) {
    error = "syntax error";
    return FAIL;
  }
  METRIC metric;
  metric.key = name;
  // Without METRIC_FLAG_PARAMS evaluate_request refuses parameters for the key and passes the
  // command on with its $ sequences untouched.
  metric.flags = METRIC_FLAG_USERPARAM | (kind == KEY_WITH_PARAMS ? METRIC_FLAG_PARAMS : 0u);
  metric.handler = user_parameter_handler;
  metric.arg = std::string(command);
  return register_metric(metric, error);
}

void load_user_parameter_lines(const std::vector<std::string>& lines) {
  std::string error;
  for (const std::string& line : lines) {
    // Only the first comma separates, so the command may hold more: "k,cut -d, -f1" gives the key
    // k and the command "cut -d, -f1".
    size_t comma = line.find(',');
    if (comma == std::string::npos) {
      yvn_log(LOG_LEVEL_CRITICAL, "cannot add user parameter \"%s\": not comma-separated",
              line.c_str());
      std::exit(EXIT_FAILURE);
    }
    std::string_view text(line);
    if (register_user_parameter(text.substr(0, comma), text.substr(comma + 1), error) != SUCCEED) {
      yvn_log(LOG_LEVEL_CRITICAL, "cannot add user parameter \"%s\": %s", line.c_str(),
              error.c_str());
      std::exit(EXIT_FAILURE);
    }
  }
}

// One pass over the command, in which inserted text is not scanned again: a parameter holding "$2"
// stays as it is. With the single parameter a, "echo $1 $$ $x" becomes "echo a $ $x".
int substitute_user_params(std::string_view command, const ITEM_REQUEST& request, std::string& out,
                           std::string& error) {
  out.clear();
  out.reserve(command.size());
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c != '$') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == command.size()) {
      out.push_back(c);
      break;
    }
    char next = command[++i];
    if (next == '0') {
      // $0 inserts the command before substitution, so "echo $0" becomes "echo echo $0".
      out.append(command);
    } else if (next >= '1' && next <= '9') {
      int index = next - '1';
      // A number beyond the given parameters adds nothing: with two parameters, $3 disappears.
      if (index < request_param_count(request)) {
        const char* param = request_param(request, index);
        std::string_view value = param != nullptr ? param : "";
        // A refused parameter ends the call with out half built, so out is usable only after
        // SUCCEED.
        if (check_param_chars(value, error) != SUCCEED) return FAIL;
        out.append(value);
      }
    } else if (next == '$') {
      out.push_back('$');
    } else {
      // Other sequences keep their dollar sign, which leaves shell variables such as $HOME intact.
      out.push_back(c);
      out.push_back(next);
    }
  }
  return SUCCEED;
}

// ---- Evaluation ----

namespace {

constexpr const char* NOT_SUPPORTED_MESSAGE = "YVN_NOTSUPPORTED";

const METRIC* find_metric(std::string_view name) {
  for (const METRIC& metric : metrics) {
    if (metric.key == name) return &metric;
  }
  return nullptr;
}

int evaluate_request(std::string_view received_key, std::string_view key, unsigned flags,
                     ITEM_RESULT* result) {
  ITEM_REQUEST request;
  if (parse_item_request(key, &request) != SUCCEED) return NOTSUPPORTED;

  // The name tested here comes from the key after alias resolution, so an alias that leads to
  // system.run meets the same condition.
  if (item_settings.enable_remote_commands != 1 && (flags & EVAL_LOCAL) == 0 &&
      request.key_name == "system.run") {
    return NOTSUPPORTED;
  }

  const METRIC* metric = find_metric(request.key_name);
  if (metric == nullptr) return NOTSUPPORTED;
  if ((metric->flags & METRIC_FLAG_PARAMS) == 0 && !request.params.empty()) return NOTSUPPORTED;

  if (metric->flags & METRIC_FLAG_USERPARAM) {
    // A copy is taken because the registry row is shared by all threads and must stay unchanged.
    std::string command = metric->arg.value_or("");
    if (metric->flags & METRIC_FLAG_PARAMS) {
      std::string error;
      std::string substituted;
      if (substitute_user_params(command, request, substituted, error) != SUCCEED) {
        yvn_log(LOG_LEVEL_WARNING, "item [%.*s] error: %s", static_cast<int>(received_key.size()),
                received_key.data(), error.c_str());
        return NOTSUPPORTED;
      }
      command = std::move(substituted);
    }
    // The handler finds the finished command as parameter 0 in place of the caller's parameters.
    // This has to follow the substitution, which still reads them.
    clear_request_params(&request);
    push_request_param(&request, std::move(command));
  }

  return metric->handler(request, *result) == METRIC_OK ? SUCCEED : NOTSUPPORTED;
}

}  // namespace

int evaluate_item(std::string_view key, unsigned flags, ITEM_RESULT* result) {
  init_item_result(result);
  int ret = NOTSUPPORTED;
  try {
    // A key is a text: an embedded NUL would make handlers see less than was asked for. No item
    // takes a key longer than ITEM_KEY_MAX_LEN, which is refused before it is copied.
    if (key.size() > ITEM_KEY_MAX_LEN) {
      ret = NOTSUPPORTED;
    } else if (key.size() > ALIAS_NAME_MAX) {
      // No alias has so long a name.
      if (key.find('\0') == std::string_view::npos) ret = evaluate_request(key, key, flags, result);
    } else if (key.find('\0') == std::string_view::npos) {
      // The alias list compares terminated texts.
      std::string received(key);
      const char* resolved = resolve_alias(received.c_str());
      ret = evaluate_request(key, resolved, flags, result);
    }
  } catch (...) {
    // A handler that throws counts as failed; no exception leaves the evaluation.
    ret = NOTSUPPORTED;
  }
  if (ret == NOTSUPPORTED) {
    // Whatever a failing handler left behind is no value.
    init_item_result(result);
    result_set_message(result, NOT_SUPPORTED_MESSAGE);
  }
  return ret;
}

// ---- Print and test output ----

namespace {

// Keys shorter than this are padded so that values start in the same column.
constexpr int KEY_COLUMN_WIDTH = 45;

}  // namespace

void print_item_test(std::string_view key) {
  ITEM_RESULT result;
  // With no EVAL_LOCAL flag, system.run is evaluated here only if remote commands are enabled.
  evaluate_item(key, 0, &result);

  // The view need not end in a NUL, so it is written by length.
  std::fwrite(key.data(), 1, key.size(), stdout);
  if (!key.empty() && key.size() < static_cast<size_t>(KEY_COLUMN_WIDTH)) {
    // A key of 10 characters is followed by 35 blanks; one of 45 or more gets none and relies on
    // the blank that starts each value.
    std::printf("%-*s", KEY_COLUMN_WIDTH - static_cast<int>(key.size()), " ");
  }
  if (result.value_types & RESULT_UINT) std::printf(" [u|%" PRIu64 "]", result.uint_value);
  if (result.value_types & RESULT_FLOAT) std::printf(" [d|%lf]", result.float_value);
  if (result.value_types & RESULT_STRING) std::printf(" [s|%s]", result.string_value.c_str());
  if (result.value_types & RESULT_TEXT) std::printf(" [t|%s]", result.text_value.c_str());
  if (result.value_types & RESULT_MESSAGE) std::printf(" [m|%s]", result.message.c_str());
  std::printf("\n");
  std::fflush(stdout);
  free_item_result(&result);
}

void print_all_items() {
  for (const METRIC& metric : metrics) {
    if (metric.key == "__UserPerfCounter") continue;
    std::string key = metric.key;
    // For a user parameter arg is the command line, not sample parameters, so its key is evaluated
    // bare.
    if ((metric.flags & METRIC_FLAG_USERPARAM) == 0 && metric.arg) {
      key += '[';
      key += *metric.arg;
      key += ']';
    }
    print_item_test(key);
  }
  for (const std::string& name : alias_names()) print_item_test(name);
}
