// JSON builder and reader. The last-error text is a per-thread buffer shared by all of them.
#include "yvnjson/json.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "yvncommon/common.h"
#include "yvncommon/utf8.h"
#include "yvnjson/json_scan.h"
#include "yvnlog/log.h"

namespace {

thread_local char json_error[255];

void set_json_error(const char* format, ...) YVN_PRINTF(1, 2);
void set_json_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(json_error, sizeof(json_error), format, args);
  va_end(args);
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) p++;
  return p;
}

// ---- builder ----

constexpr bool needs_escape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || c == '\\' || c == '/' || byte < 0x20 || byte == 0x7f;
}

// Escaped forms of the bytes that need one; the others are copied as they are, so UTF-8 passes.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); i++) {
    const size_t plain_from = i;
    while (i < text.size() && !needs_escape(text[i])) i++;
    out.append(text, plain_from, i - plain_from);
    if (i == text.size()) break;
    switch (const char c = text[i]) {
      case '"':
      case '\\':
      case '/':
        out += '\\';
        out += c;
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // the other control characters
        out += "\\u00";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0x0f];
        break;
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

// Elements are written at the end of the text and then moved into place at `offset`; what moves
// the other way is the tail after `offset`, only the closing brackets of the open containers.
size_t begin_element(const JSON_BUILDER& j) { return j.buffer.size(); }

size_t place_element(JSON_BUILDER& j, size_t written_from) {
  const size_t length = j.buffer.size() - written_from;
  const std::string tail = j.buffer.substr(j.offset, written_from - j.offset);
  char* text = j.buffer.data();
  memmove(text + j.offset, text + written_from, length);
  memcpy(text + j.offset + length, tail.data(), tail.size());
  return length;
}

void add_container(JSON_BUILDER& j, const char* name, const char* brackets) {
  const size_t from = begin_element(j);
  if (j.status == 1) j.buffer += ',';
  if (j.level > 0) {
    j.buffer += '\n';
    j.buffer.append(static_cast<size_t>(j.level), '\t');
  }
  if (name != nullptr) {
    append_quoted(j.buffer, name);
    j.buffer += ':';
  }
  j.buffer += brackets;
  // The insertion point moves onto the new container's closing bracket.
  j.offset += place_element(j, from) - 1;
  j.level++;
  j.status = 0;
}

// ---- reader ----

bool hex4(const char* p, unsigned* value) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    const char c = p[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;  // a NUL ends the check here too
    }
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

// Stores at most `room` bytes; what does not fit is dropped.
struct BOUNDED_OUT {
  std::string& out;
  size_t room;

  void put(char c) {
    if (out.size() < room) out += c;
  }
  void put(const char* text, size_t length) {
    if (out.size() < room) out.append(text, std::min(length, room - out.size()));
  }
  void put_code_point(uint32_t cp) {
    std::string bytes;
    append_utf8_char(bytes, cp);
    put(bytes.data(), bytes.size());
  }
};

constexpr bool is_high_surrogate(unsigned u) { return u >= 0xd800 && u <= 0xdbff; }
constexpr bool is_low_surrogate(unsigned u) { return u >= 0xdc00 && u <= 0xdfff; }
constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

void report_impossible(int line) {
  yvn_error("ERROR [file:%s,line:%d] Something impossible has just happened.", __FILE__, line);
}

// `p` is at the opening quote; returns the position after the closing one, or null when the text
// ends first.
const char* decode_string(const char* p, std::string& out, size_t size) {
  out.clear();
  BOUNDED_OUT o{out, size > 0 ? size - 1 : 0};
  for (p++;;) {
    const char* run_end = json_plain_end(p);
    o.put(p, static_cast<size_t>(run_end - p));
    p = run_end;
    if (*p == '\0') return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\') {
      o.put(*p++);  // a control byte, only in text that was not validated
      continue;
    }
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        o.put(p[1]);
        break;
      case 'b':
        o.put('\b');
        break;
      case 'f':
        o.put('\f');
        break;
      case 'n':
        o.put('\n');
        break;
      case 'r':
        o.put('\r');
        break;
      case 't':
        o.put('\t');
        break;
      case 'u': {
        unsigned unit;
        if (!hex4(p + 2, &unit)) {
          report_impossible(__LINE__);
          break;
        }
        p += 6;
        uint32_t cp = unit;
        unsigned low;
        if (is_high_surrogate(unit) && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &low) &&
            is_low_surrogate(low)) {
          cp = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
          p += 6;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
          cp = REPLACEMENT_CHARACTER;
        }
        o.put_code_point(cp);
        continue;
      }
      case '\0':
        return nullptr;
      default:
        report_impossible(__LINE__);
        break;
    }
    p += 2;
  }
}

// Bytes that start a string, open, close or separate elements; NUL too, as it ends the text.
struct STRUCTURE_TABLE {
  bool structure[256] = {};
  constexpr STRUCTURE_TABLE() {
    for (const char c : {'"', '[', '{', ']', '}', ',', '\0'}) {
      structure[static_cast<unsigned char>(c)] = true;
    }
  }
};
constexpr STRUCTURE_TABLE structure_table;

// The first structural byte at or after `p`; unrolled, as this is the reader's hot loop.
const char* find_structure(const char* p) {
  const bool(&table)[256] = structure_table.structure;
  for (;; p += 4) {
    if (table[static_cast<unsigned char>(p[0])]) return p;
    if (table[static_cast<unsigned char>(p[1])]) return p + 1;
    if (table[static_cast<unsigned char>(p[2])]) return p + 2;
    if (table[static_cast<unsigned char>(p[3])]) return p + 3;
  }
}

// The position after the string starting at the quote `p`, or null when the text ends first. A
// backslash escapes the byte after it, so the closing quote is the first one that follows an
// even run of backslashes; searching for quotes alone keeps escapes off the slow path.
const char* skip_string(const char* p) {
  const char* const contents = p + 1;
  for (const char* q = contents;;) {
    const char* quote = strchr(q, '"');
    if (quote == nullptr) return nullptr;
    const char* b = quote;
    while (b > contents && b[-1] == '\\') b--;
    if ((quote - b) % 2 == 0) return quote + 1;
    q = quote + 1;
  }
}

// Splits the pair whose element starts at `p` into its name as written (between the quotes) and
// the position of its value.
bool split_pair(const char* p, std::string_view* raw_name, const char** value) {
  if (*p != '"') return false;
  const char* after = skip_string(p);
  if (after == nullptr) return false;
  *raw_name = std::string_view(p + 1, static_cast<size_t>(after - 1 - (p + 1)));
  const char* q = skip_blanks(after);
  if (*q != ':') return false;
  *value = skip_blanks(q + 1);
  return true;
}

// The bracket closing the object or array that opens at `p`, or null. Only the outer pair is
// matched by kind; the validator has checked the inner ones.
const char* matching_bracket(const char* p) {
  if (p == nullptr || (*p != '{' && *p != '[')) return nullptr;
  const char closing = *p == '{' ? '}' : ']';
  size_t depth = 0;
  for (const char* q = p;; q++) {
    q = find_structure(q);
    switch (*q) {
      case '"':
        if ((q = skip_string(q)) == nullptr) return nullptr;
        q--;  // the loop steps over the closing quote
        break;
      case '[':
      case '{':
        depth++;
        break;
      case ']':
      case '}':
        if (--depth == 0) return *q == closing ? q : nullptr;
        break;
      case '\0':
        return nullptr;
      default:
        break;
    }
  }
}

}  // namespace

const char* json_last_error() { return json_error; }

void json_builder_init(JSON_BUILDER& j, size_t initial_size) {
  j.buffer.clear();
  j.buffer.reserve(std::max<size_t>(initial_size, 2));
  j.buffer = "{}";
  j.offset = 1;
  j.status = 0;
  j.level = 1;
}

void json_builder_add_object(JSON_BUILDER& j, const char* name) { add_container(j, name, "{}"); }

void json_builder_add_array(JSON_BUILDER& j, const char* name) { add_container(j, name, "[]"); }

void json_builder_add_string(JSON_BUILDER& j, const char* name, const char* value, int type) {
  const size_t from = begin_element(j);
  if (j.status == 1) j.buffer += ',';
  if (name != nullptr) {
    j.buffer += '\n';
    j.buffer.append(static_cast<size_t>(std::max(j.level, 0)), '\t');
    append_quoted(j.buffer, name);
    j.buffer += ':';
  }
  if (value == nullptr) {
    j.buffer += "null";
  } else if (type == JSON_TYPE_STRING) {
    append_quoted(j.buffer, value);
  } else {
    j.buffer += value;
  }
  j.offset += place_element(j, from);
  j.status = 1;
}

void json_builder_add_uint64(JSON_BUILDER& j, const char* name, uint64_t value) {
  char text[24];
  *std::to_chars(text, text + sizeof(text) - 1, value).ptr = '\0';
  json_builder_add_string(j, name, text, JSON_TYPE_INT);
}

int json_builder_close(JSON_BUILDER& j) {
  if (j.level <= 1) {
    set_json_error("cannot close top level object");
    return FAIL;
  }
  j.offset++;
  j.level--;
  j.status = 1;
  return SUCCEED;
}

void json_builder_free(JSON_BUILDER& j) {
  std::string().swap(j.buffer);
  j.offset = 0;
  j.status = 0;
  j.level = 0;
}

int json_reader_open(const char* text, JSON_READER& reader) {
  if (text == nullptr) return FAIL;
  const char* start = skip_blanks(text);
  if (*start == '\0') return FAIL;

  std::string reason;
  const size_t length = json_validate(start, &reason);
  if (length == 0) {
    if (!reason.empty()) {
      set_json_error("cannot parse as a valid JSON object: %s", reason.c_str());
    } else {
      set_json_error("cannot parse as a valid JSON object \"%.64s\"", start);
    }
    return FAIL;
  }
  reader.start = start;
  reader.end = start + length - 1;
  return SUCCEED;
}

const char* json_reader_next(const JSON_READER& reader, const char* position) {
  if (reader.start == nullptr || reader.end <= reader.start) return nullptr;
  if (position == nullptr) {
    // Blanks alone between the brackets still make an empty container.
    const char* first = skip_blanks(reader.start + 1);
    return first < reader.end ? first : nullptr;
  }
  if (position <= reader.start || position >= reader.end) return nullptr;

  int depth = 0;
  for (const char* p = position;; p++) {
    p = find_structure(p);
    if (p >= reader.end) return nullptr;
    switch (*p) {
      case '"':
        p = skip_string(p);
        if (p == nullptr || p > reader.end) return nullptr;
        p--;  // the loop steps over the closing quote
        break;
      case '[':
      case '{':
        depth++;
        break;
      case ']':
      case '}':
        if (depth == 0) return nullptr;
        depth--;
        break;
      case ',':
        if (depth == 0) {
          const char* next = skip_blanks(p + 1);
          return next < reader.end ? next : nullptr;
        }
        break;
      default:  // NUL
        return nullptr;
    }
  }
}

const char* json_reader_next_pair(const JSON_READER& reader, const char* position,
                                  std::string& name, size_t size) {
  const char* p = json_reader_next(reader, position);
  std::string_view raw_name;
  const char* value;
  if (p == nullptr || !split_pair(p, &raw_name, &value)) return nullptr;
  decode_string(p, name, size);
  return value;
}

const char* json_reader_find_pair(const JSON_READER& reader, std::string_view name) {
  std::string decoded;
  const char* value = nullptr;
  for (const char* p = json_reader_next(reader, nullptr); p != nullptr;
       p = json_reader_next(reader, value)) {
    std::string_view raw_name;
    if (!split_pair(p, &raw_name, &value)) break;
    // Names are compared as decoded into a buffer of JSON_BUFFER_SIZE; one without escapes
    // decodes to itself, so only names with a backslash are decoded.
    bool equal;
    if (raw_name.find('\\') == std::string_view::npos) {
      equal = raw_name.substr(0, JSON_BUFFER_SIZE - 1) == name;
    } else {
      decode_string(p, decoded, JSON_BUFFER_SIZE);
      equal = decoded == name;
    }
    if (equal) return value;
  }
  set_json_error("Can't find pair with name \"%.*s\"", static_cast<int>(name.size()), name.data());
  return nullptr;
}

int json_reader_value_by_name(const JSON_READER& reader, std::string_view name, std::string& out,
                              size_t size) {
  const char* value = json_reader_find_pair(reader, name);
  if (value == nullptr || json_decode_value(value, out, size, nullptr) == nullptr) return FAIL;
  return SUCCEED;
}

const char* json_decode_value(const char* position, std::string& out, size_t size, int* is_null) {
  switch (json_value_type(position)) {
    case JSON_TYPE_STRING: {
      const char* after = decode_string(position, out, size);
      if (after != nullptr && is_null != nullptr) *is_null = 0;
      return after;
    }
    case JSON_TYPE_INT: {
      out.clear();
      BOUNDED_OUT o{out, size > 0 ? size - 1 : 0};
      const char* p = position;
      for (; is_digit(*p) || *p == '-'; p++) o.put(*p);
      if (*p == '\0') return nullptr;
      if (is_null != nullptr) *is_null = 0;
      return p;
    }
    case JSON_TYPE_NULL:
      out.clear();
      if (is_null != nullptr) *is_null = 1;
      return position + 4;
    default:
      return nullptr;
  }
}

const char* json_skip_value(const char* position) {
  if (position == nullptr) return nullptr;
  switch (*position) {
    case '"':
      return skip_string(position);
    case '{':
    case '[': {
      const char* end = matching_bracket(position);
      return end != nullptr ? end + 1 : nullptr;
    }
    case '\0':
      return nullptr;
    default: {
      // A number or a literal: up to the next blank or structural byte.
      const char* p = position;
      while (*p != '\0' && !is_blank(*p) && *p != ',' && *p != ']' && *p != '}' && *p != ':') p++;
      return *p != '\0' ? p : nullptr;
    }
  }
}

int json_reader_open_brackets(const char* position, JSON_READER& reader) {
  const char* end = matching_bracket(position);
  if (end == nullptr) {
    set_json_error("Can't open JSON object or array \"%.64s\"",
                   position != nullptr ? position : "");
    return FAIL;
  }
  reader.start = position;
  reader.end = end;
  return SUCCEED;
}

int json_reader_brackets_by_name(const JSON_READER& reader, std::string_view name,
                                 JSON_READER& sub) {
  const char* value = json_reader_find_pair(reader, name);
  if (value == nullptr) return FAIL;
  return json_reader_open_brackets(value, sub);
}

int json_value_type(const char* position) {
  if (position != nullptr) {
    const char c = *position;
    if (c == '"') return JSON_TYPE_STRING;
    if (c == '-' || is_digit(c)) return JSON_TYPE_INT;
    if (c == '[') return JSON_TYPE_ARRAY;
    if (c == '{') return JSON_TYPE_OBJECT;
    if (strncmp(position, "null", 4) == 0) return JSON_TYPE_NULL;
  }
  set_json_error("Invalid type of JSON value \"%.64s\"", position != nullptr ? position : "");
  return JSON_TYPE_NONE;
}
