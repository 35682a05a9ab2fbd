// Searching a buffer of whole lines for the lines that an expression matches: the texts every
// match must hold (required_texts.h) are looked for across line bounds in one pass, and only the
// lines around their occurrences go to the full matcher. Shared by the line-searching file items
// and the log reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "yvnregexp/regexp_engine.h"
#include "yvnregexp/yvnregexp.h"

// How a buffer divides into lines. A line ends at an `lf` unit, at a `cr` unit, or at `cr`
// followed by `lf` (both belong to the end); units are `width` bytes (1, 2 or 4); an empty `cr`
// means only `lf` ends lines. With `max_line`, a line longer than that many bytes is cut into lines
// of `max_line` bytes. The text of a line is its bytes before its end, up to the first zero byte.
struct LINE_LAYOUT {
  std::string_view cr = "\r";
  std::string_view lf = "\n";
  size_t width = 1;
  size_t max_line = 0;  // 0: no limit
};

// An expression prepared for line search: the pattern text, its compile flags (REGEXP_ICASE), the
// spans the full matcher is asked for (0 decides only whether it matches, as regexp_exec), the
// texts looked for, and a compile slot of its own.
struct LINE_PATTERN {
  std::string pattern;
  int flags = 0;
  size_t spans = 0;
  std::vector<std::string> literals;  // empty: every line goes to the full matcher
  // The sets to choose `literals` from by the first text searched (the best by shape first).
  std::vector<std::vector<std::string>> literal_choices;
  bool fold_case = false;
  bool compiled = false;  // false: no line matches
  bool tuned = false;     // the scanned bytes were chosen from the text searched
  // Search tables: the bytes scanned for, and at which offset of which literal each stands.
  struct ANCHOR {
    unsigned char byte;
    uint32_t literal;
    uint32_t offset;
  };
  std::vector<unsigned char> scan_bytes;
  std::vector<ANCHOR> anchors;
  size_t longest_offset = 0;  // one more than the largest anchor offset
  bool scan_table[256] = {};
  REGEXP_CACHE_SLOT slot;
  // Set by line_pattern_init_filter: the full test is regexp_filter with these.
  const std::vector<GLOBAL_REGEXP>* regexps = nullptr;
  int case_sensitive = 1;
  std::string text_copy;  // the text, terminated, for regexp_filter
};

// Prepares `pattern` with `flags` (REGEXP_ICASE and REGEXP_NOSUB as for regexp_exec) and `spans`.
// Returns false when the pattern does not compile; then no line matches, and the search passes
// over every line at once.
bool line_pattern_init(LINE_PATTERN* line_pattern, const char* pattern, int flags, size_t spans);

// Prepares the filter of the log items instead: a line matches when regexp_filter passes it
// (`pattern` a regular expression with `case_sensitive`, "@name" for the global regexps of that
// name, or empty), without template or output, which the caller builds for the lines found.
// `regexps` must outlive the pattern. Returns false when nothing can pass (then the search passes
// over every line at once).
bool line_pattern_init_filter(LINE_PATTERN* line_pattern, const std::vector<GLOBAL_REGEXP>& regexps,
                              const char* pattern, int case_sensitive);

// Where a search of one buffer stands: the offset where the next line starts and how many lines
// lie before it. Start with offset 0 and the number of lines before the buffer. `next_hit` keeps
// the next occurrence of a literal for the following call (the buffer must not change between
// calls with the same cursor).
struct LINE_CURSOR {
  size_t offset = 0;
  uint64_t lines = 0;
  // false: lines passed over are not counted (faster), so `lines` and the numbers of lines found
  // mean nothing; for a caller that needs no numbers and no `last_line`.
  bool count = true;
  size_t next_hit = 0;
  bool hit_known = false;
};

// A line found: its offset and length with its line end, its number, and its text.
struct LINE_FOUND {
  size_t offset = 0;
  size_t length = 0;
  uint64_t number = 0;
  std::string_view text;
};

enum class LINE_SEARCH_END {
  MATCHED,  // `found` is the first matching line; the cursor is just after it
  ENDED,    // no matching line before the end of the buffer or `last_line`; the cursor is there
  PAUSED,   // `max_tests` lines went to the full matcher without a match; call again to go on
};

// Searches `buffer`, which holds whole lines only, from the cursor on, no further than the line
// numbered `last_line`, for the first line whose text the pattern matches, giving at most
// `max_tests` lines to the full matcher in this call (so that a caller can watch a time budget).
// The line numbers are exact: line ends are counted over what is passed over. Literals are looked
// for only in one-byte layouts; otherwise every line is tested. The full matcher's spans, when
// asked for, are in `spans` (offsets within the text).
LINE_SEARCH_END line_search_next(LINE_PATTERN* pattern, std::string_view buffer,
                                 const LINE_LAYOUT& layout, LINE_CURSOR* cursor, uint64_t last_line,
                                 size_t max_tests, LINE_FOUND* found, REGEXP_SPAN* spans = nullptr);

// As line_search_next, but every line that holds one of the literals (every line when there are
// none) is found without the full matcher, for callers that match a converted form of the line.
LINE_SEARCH_END line_candidate_next(LINE_PATTERN* pattern, std::string_view buffer,
                                    const LINE_LAYOUT& layout, LINE_CURSOR* cursor,
                                    uint64_t last_line, LINE_FOUND* found);

// Moves the cursor over up to `count` lines (fewer at the end of the buffer), counting them.
void line_skip(std::string_view buffer, const LINE_LAYOUT& layout, LINE_CURSOR* cursor,
               uint64_t count);

// Length of the line starting at `offset` with its line end (0 at the end of the buffer).
size_t line_length_at(std::string_view buffer, const LINE_LAYOUT& layout, size_t offset);

// The text of a line of `length` bytes at `offset`: without its line end, up to the first zero.
std::string_view line_text(std::string_view buffer, const LINE_LAYOUT& layout, size_t offset,
                           size_t length);

// The full matcher on one text (false when the pattern did not compile).
bool line_pattern_matches(LINE_PATTERN* pattern, std::string_view text,
                          REGEXP_SPAN* spans = nullptr);

// Whether `text` holds one of the pattern's literals (true when it has none): the same test, for
// callers that convert lines before matching them.
bool line_pattern_may_match(const LINE_PATTERN& pattern, std::string_view text);

// True when every text the search may look for (each of the sets it may choose from) is ASCII, so
// that searching UTF-8 bytes as read finds what searching the converted text would.
bool line_pattern_texts_ascii(const LINE_PATTERN& pattern);
