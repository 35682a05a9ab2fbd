// Fuzz target for JSON: arbitrary bytes are validated and, when valid, every element is walked and
// every value decoded; the same bytes written by the builder must read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnjson/json.h"

namespace {

// Decodes the value at `p` with a small and an unbounded buffer; the cut one must be a prefix.
void decode(const char* p) {
  std::string small, full;
  int is_null = -1;
  const char* after_small = json_decode_value(p, small, 8, &is_null);
  const char* after_full = json_decode_value(p, full, SIZE_MAX, &is_null);
  if (after_small != after_full) abort();
  if (after_full != nullptr && full.compare(0, small.size(), small) != 0) abort();
}

// Objects and arrays found inside are queued: a stack of our own, so deep nesting cannot exhaust
// the call stack.
void visit(const char* value, std::vector<JSON_READER>& pending) {
  const int type = json_value_type(value);
  if (type == JSON_TYPE_OBJECT || type == JSON_TYPE_ARRAY) {
    JSON_READER sub;
    if (json_reader_open_brackets(value, sub) != SUCCEED) abort();
    pending.push_back(sub);
  } else {
    decode(value);
  }
}

void walk(const JSON_READER& top) {
  std::vector<JSON_READER> pending{top};
  std::string name;
  while (!pending.empty()) {
    const JSON_READER reader = pending.back();
    pending.pop_back();
    size_t elements = 0;
    for (const char* p = json_reader_next(reader, nullptr); p != nullptr;
         p = json_reader_next(reader, p)) {
      elements++;
      if (*reader.start == '[') visit(p, pending);
    }
    if (*reader.start != '{') continue;
    // Every element of a validated object is a pair, and can be found by its name.
    size_t pairs = 0;
    for (const char* v = json_reader_next_pair(reader, nullptr, name, SIZE_MAX); v != nullptr;
         v = json_reader_next_pair(reader, v, name, SIZE_MAX)) {
      pairs++;
      if (name.size() < JSON_BUFFER_SIZE && json_reader_find_pair(reader, name) == nullptr) abort();
      visit(v, pending);
    }
    if (pairs != elements) abort();
  }
}

// The builder's text is always valid and gives back what was put in.
void round_trip(const std::string& text) {
  const std::string name = text.substr(0, JSON_BUFFER_SIZE - 1);
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  json_builder_add_array(j, name.c_str());
  json_builder_add_string(j, nullptr, text.c_str(), JSON_TYPE_STRING);
  json_builder_close(j);
  json_builder_add_string(j, "n", nullptr, JSON_TYPE_STRING);

  JSON_READER reader, array;
  std::string value;
  if (json_reader_open(j.buffer.c_str(), reader) != SUCCEED) abort();
  if (json_reader_brackets_by_name(reader, name, array) != SUCCEED) abort();
  const char* p = json_reader_next(array, nullptr);
  if (json_decode_value(p, value, SIZE_MAX, nullptr) == nullptr || value != text) abort();
  if (json_reader_next(array, p) != nullptr) abort();
  // The second pair (walked to, as its name may equal the first one) holds null.
  int is_null = 0;
  std::string second;
  const char* null_value =
      json_reader_next_pair(reader, json_reader_next(reader, nullptr), second, SIZE_MAX);
  if (second != "n" || json_decode_value(null_value, value, SIZE_MAX, &is_null) == nullptr ||
      is_null != 1) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::string error;
  if (json_validate(text, &error) == 0 && error.empty()) abort();  // a refusal always says why

  JSON_READER reader;
  if (json_reader_open(text.c_str(), reader) == SUCCEED) walk(reader);

  round_trip(text.substr(0, text.find('\0')));
  return 0;
}
