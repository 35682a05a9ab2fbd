// JSON builder with the agent's fixed layout, and the reader over validated text with look-up by
// name. Builders and readers belong to one thread at a time; the last-error text is per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "yvnjson/json_parser.h"

constexpr int JSON_TYPE_NONE = 0;  // anything else, true and false included
constexpr int JSON_TYPE_STRING = 1;
constexpr int JSON_TYPE_INT = 2;
constexpr int JSON_TYPE_ARRAY = 3;
constexpr int JSON_TYPE_OBJECT = 4;
constexpr int JSON_TYPE_NULL = 5;

// Size of the buffers the agent decodes names and values into (2047 bytes and the terminator).
constexpr size_t JSON_BUFFER_SIZE = 2048;

// The text is a complete JSON document at every moment: a container is written with its closing
// bracket at once and later elements are inserted before that bracket, at `offset`.
struct JSON_BUILDER {
  std::string buffer;  // the text
  size_t offset = 0;   // where the next element goes: the innermost open container's bracket
  int status = 0;      // 1 when the innermost open container has an element (next one needs ',')
  int level = 0;       // open containers; 1 after json_builder_init
};

// The text becomes "{}" with room reserved for `initial_size` bytes.
void json_builder_init(JSON_BUILDER& j, size_t initial_size);
// Inserts "name":{} or "name":[] (just {} or [] when `name` is null) into the innermost open
// container and make it the innermost one.
void json_builder_add_object(JSON_BUILDER& j, const char* name);
void json_builder_add_array(JSON_BUILDER& j, const char* name);
// Inserts "name":value (the value alone when `name` is null). The value is quoted and escaped
// for JSON_TYPE_STRING and written as given otherwise; a null value is written as null.
void json_builder_add_string(JSON_BUILDER& j, const char* name, const char* value, int type);
void json_builder_add_uint64(JSON_BUILDER& j, const char* name, uint64_t value);
// Closes the innermost open container. FAIL with "cannot close top level object" when only the
// top-level object is open; it is complete already and stays open.
int json_builder_close(JSON_BUILDER& j);
// Releases the text's storage.
void json_builder_free(JSON_BUILDER& j);

// An object or array of a NUL-terminated text: `start` is its opening bracket, `end` the matching
// closing one. The reader does not own the text; sub-readers point into the same text.
struct JSON_READER {
  const char* start = nullptr;
  const char* end = nullptr;
};

// Positions below point into the reader's text; a null position means "none".

// Skips leading blanks and validates `text` (NUL-terminated) as one JSON object; the reader then
// spans it. FAIL for an empty text (no error text) or an invalid one ("cannot parse as a valid
// JSON object: %s").
int json_reader_open(const char* text, JSON_READER& reader);
// The start of the element after `position`, or of the first one when `position` is null; null
// at the end of the container or when it is empty.
const char* json_reader_next(const JSON_READER& reader, const char* position);
// The next element must be a pair: its name is decoded into `name` (at most size - 1 bytes) and
// the position of its value is returned, or null.
const char* json_reader_next_pair(const JSON_READER& reader, const char* position,
                                  std::string& name, size_t size);
// The value of the first pair named exactly `name` (names are compared as decoded into
// JSON_BUFFER_SIZE bytes), or null with "Can't find pair with name \"%s\"".
const char* json_reader_find_pair(const JSON_READER& reader, std::string_view name);
// Finds the pair and decodes its value into `out` (at most size - 1 bytes). SUCCEED or FAIL.
int json_reader_value_by_name(const JSON_READER& reader, std::string_view name, std::string& out,
                              size_t size);
// Decodes the string, number or null at `position` into `out` (at most size - 1 bytes kept; the
// rest of a longer string is consumed and dropped) and returns the position after it, or null.
// Escapes \uXXXX give the UTF-8 form of the code point; a surrogate pair gives one code point and
// an unpaired surrogate gives U+FFFD. A number keeps only its leading digits and '-' (1.5 gives
// 1). `is_null` (when given) is set to 1 for null and to 0 for strings and numbers.
const char* json_decode_value(const char* position, std::string& out, size_t size, int* is_null);
// The position right after the value (of any type) that starts at `position`, or null when the
// text ends first. Meant for validated text: it lets a caller walk a container in one pass,
// without looking for the next element from the start of each value.
const char* json_skip_value(const char* position);
// A reader over the object or array starting at `position`. FAIL with "Can't open JSON object or
// array \"%.64s\"" when there is no opening bracket there or no matching closing one.
int json_reader_open_brackets(const char* position, JSON_READER& reader);
// json_reader_find_pair, then json_reader_open_brackets on the value.
int json_reader_brackets_by_name(const JSON_READER& reader, std::string_view name,
                                 JSON_READER& sub);
// JSON_TYPE_* of the value at `position`; JSON_TYPE_NONE sets "Invalid type of JSON value
// \"%.64s\"".
int json_value_type(const char* position);

// The calling thread's last failure text (at most 254 characters).
const char* json_last_error();
