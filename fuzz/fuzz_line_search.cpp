// Fuzzes the line search with patterns and buffers of lines: the lines it finds, their bounds and
// numbers, and where it stops must be those of matching every line one by one, so the search for
// the texts every match holds never changes an answer.
//
// Input: one flag byte (case rule, layout, line limit, tests per call), the pattern up to the
// first NUL, then the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "yvnregexp/line_search.h"

namespace {

// Short patterns and buffers keep a run fast even when the engine has to backtrack.
constexpr size_t MAX_PATTERN = 48;
constexpr size_t MAX_BUFFER = 2048;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) return 0;
  std::string pattern(rest.substr(0, std::min(end, MAX_PATTERN)));
  std::string buffer(rest.substr(end + 1, MAX_BUFFER));

  const int regexp_flags = (flags & 0x01) ? REGEXP_ICASE : 0;
  LINE_LAYOUT layout;
  switch ((flags >> 1) & 0x03) {
    case 1:
      layout.max_line = 5;
      break;
    case 2:
      layout.cr = "";
      layout.lf = std::string_view("\0", 1);
      break;
    case 3:
      layout.cr = std::string_view("\r\0", 2);
      layout.lf = std::string_view("\n\0", 2);
      layout.width = 2;
      break;
    default:
      break;
  }
  const uint64_t last_line = (flags & 0x08) ? (flags >> 4) : UINT64_MAX;
  const size_t max_tests = 1 + ((flags >> 4) & 0x03);

  // The reference: every line in turn, with the lengths the layout gives.
  std::vector<std::pair<size_t, size_t>> lines;
  for (size_t at = 0; at < buffer.size();) {
    size_t length = line_length_at(buffer, layout, at);
    if (length == 0) break;  // less than one unit left
    lines.emplace_back(at, length);
    at += length;
  }
  LINE_PATTERN line_pattern;
  bool compiles = line_pattern_init(&line_pattern, pattern.c_str(), regexp_flags, 0);
  REGEXP_CACHE_SLOT slot;
  std::vector<uint64_t> expected;
  for (size_t i = 0; i < lines.size() && i < last_line; i++) {
    std::string text(line_text(buffer, layout, lines[i].first, lines[i].second));
    int rc = regexp_exec(&slot, text.c_str(), pattern.c_str(), regexp_flags, nullptr, 0);
    check(compiles || rc == REGEXP_BAD_PATTERN);
    if (rc == REGEXP_MATCHED) {
      expected.push_back(i + 1);
      check(line_pattern_may_match(line_pattern, text));
    }
  }

  std::vector<uint64_t> got;
  LINE_CURSOR cursor;
  for (;;) {
    LINE_FOUND found;
    LINE_SEARCH_END result =
        line_search_next(&line_pattern, buffer, layout, &cursor, last_line, max_tests, &found);
    if (result == LINE_SEARCH_END::ENDED) break;
    if (result == LINE_SEARCH_END::PAUSED) continue;
    check(found.number >= 1 && found.number <= lines.size());
    check(found.offset == lines[found.number - 1].first);
    check(found.length == lines[found.number - 1].second);
    got.push_back(found.number);
  }
  check(got == expected);
  // Wide layouts may leave a partial unit at the end, which is no line.
  uint64_t stop = std::min<uint64_t>(lines.size(), last_line);
  check(cursor.lines == stop);
  return 0;
}
