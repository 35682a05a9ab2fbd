// Fuzz target for the server's "active checks" answer: arbitrary bytes are applied to the list of
// checks twice, every check then stores a value, and the "agent data" message built from them must
// be valid JSON that gives the keys and values back. The bytes also go through check_response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/active/active_checks.h"
#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvnjson/json.h"
#include "yvnlog/log.h"

namespace {

// Stays below the buffer's size, so that storing never makes an upload due.
constexpr size_t MAX_VALUES = 500;

void fixed_clock(YVN_TIMESPEC* now) {
  now->sec = 1700000000;
  now->ns = 1;
}

bool setup() {
  // Only LOG_LEVEL_ALWAYS records would be written; every warning about the input is dropped.
  open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr);
  agent_config.hostname = "fuzz-host";
  agent_config.buffer_size = 1024;
  agent_config.buffer_send = 3600;
  set_active_clock(fixed_clock);
  return true;
}

// What the list must look like after any answer.
void check_list() {
  std::set<std::string> seen;
  for (const ACTIVE_CHECK& c : active_check_list()) {
    if (c.key.empty() || c.key_orig.empty() || c.refresh < 1) abort();
    if (c.key.size() >= JSON_BUFFER_SIZE || c.key_orig.size() >= JSON_BUFFER_SIZE) abort();
    if (!seen.insert(c.key_orig).second) abort();
    if (c.status > ACTIVE_STATUS_NOTSUPPORTED) abort();
  }
}

// The upload of what the checks stored reads back as it was stored.
void check_message() {
  const VALUE_BUFFER& b = value_buffer();
  const std::string message = build_agent_data(b, YVN_TIMESPEC{1700000001, 2});
  if (json_validate(message, nullptr) != message.size()) abort();
  JSON_READER reader, data, item;
  if (json_reader_open(message.c_str(), reader) != SUCCEED ||
      json_reader_brackets_by_name(reader, "data", data) != SUCCEED) {
    abort();
  }
  std::string key, value;
  int i = 0;
  for (const char* p = json_reader_next(data, nullptr); p != nullptr;
       p = json_reader_next(data, p), i++) {
    if (i >= b.count || json_reader_open_brackets(p, item) != SUCCEED ||
        json_reader_value_by_name(item, "key", key, SIZE_MAX) != SUCCEED ||
        json_reader_value_by_name(item, "value", value, SIZE_MAX) != SUCCEED) {
      abort();
    }
    const BUFFERED_VALUE& v = b.values[static_cast<size_t>(i)];
    // Keys and values are texts: the message ends either at its first NUL.
    if (key != v.key.substr(0, v.key.find('\0')) ||
        value != v.value.substr(0, v.value.find('\0'))) {
      abort();
    }
  }
  if (i != b.count) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool ready = setup();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(bytes), size);

  init_active_metrics();
  parse_list_of_checks(text.c_str(), "127.0.0.1", 10051);
  check_list();
  const size_t entries = active_check_list().size();
  // The same answer again names the same checks: nothing is added.
  parse_list_of_checks(text.c_str(), "127.0.0.1", 10051);
  check_list();
  if (active_check_list().size() != entries) abort();

  size_t stored = 0;
  for (const ACTIVE_CHECK& c : active_check_list()) {
    if (stored++ == MAX_VALUES) break;
    if (process_value("127.0.0.1", 10051, "fuzz-host", c.key_orig.c_str(), c.key.c_str(), nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, 0) != SUCCEED) {
      abort();
    }
  }
  check_message();
  check_response(text.c_str());
  free_active_metrics();
  return 0;
}
