// The line search of line_search.h: the search for the texts every match holds (required_texts.h)
// and exact line bookkeeping around what it finds.
#include "yvnregexp/line_search.h"

#include <algorithm>
#include <cstring>

#include "yvncommon/common.h"
#include "yvnregexp/required_texts.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The piece of the text whose bytes decide which bytes the search scans for.
constexpr size_t SAMPLE_SIZE = 65536;

using TEXT_SET = std::vector<std::string>;

bool is_letter(unsigned char c) { return ascii_fold(c) >= 'a' && ascii_fold(c) <= 'z'; }

// How often a byte is met in log text, roughly: lower is rarer. The search scans for the rarest
// byte of each literal.
int byte_commonness(unsigned char c) {
  static const char by_frequency[] = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 255;
  if (c >= 'a' && c <= 'z')
    return 230 - static_cast<int>(std::strchr(by_frequency, c) - by_frequency);
  if (c >= '0' && c <= '9') return 220;
  if (std::strchr(".:-/_,=[]()\t\"'", c) != nullptr && c != '\0') return 200;
  if (c >= 'A' && c <= 'Z')
    return 150 - static_cast<int>(std::strchr(by_frequency, ascii_fold(c)) - by_frequency);
  if (c >= 0x21 && c < 0x7f) return 100;
  return 50;
}

bool same_text(const unsigned char* at, const std::string& literal, bool fold_case) {
  if (!fold_case) return std::memcmp(at, literal.data(), literal.size()) == 0;
  for (size_t i = 0; i < literal.size(); i++) {
    if (ascii_fold(at[i]) != ascii_fold(static_cast<unsigned char>(literal[i]))) return false;
  }
  return true;
}

// First offset in [from, size) whose byte is one the pattern scans for, or size.
size_t find_scan_byte(const LINE_PATTERN& pattern, const unsigned char* data, size_t from,
                      size_t size) {
  const std::vector<unsigned char>& bytes = pattern.scan_bytes;
  if (bytes.empty()) return size;
  if (bytes.size() == 1) {
    const void* hit = std::memchr(data + from, bytes[0], size - from);
    return hit == nullptr ? size
                          : static_cast<size_t>(static_cast<const unsigned char*>(hit) - data);
  }
  size_t i = from;
#if defined(__SSE2__)
  // At most REQUIRED_TEXTS_MAX literals with one byte each, in both cases: 32 bytes (more go to the
  // table).
  __m128i needles[2 * REQUIRED_TEXTS_MAX];
  size_t k = bytes.size() <= 2 * REQUIRED_TEXTS_MAX ? bytes.size() : 0;
  for (size_t j = 0; j < k; j++) needles[j] = _mm_set1_epi8(static_cast<char>(bytes[j]));
  auto hits = [&](size_t at) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i hit = _mm_cmpeq_epi8(block, needles[0]);
    for (size_t j = 1; j < k; j++) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, needles[j]));
    return hit;
  };
  // Four blocks at a time, looked at one by one only when one of them has a hit.
  for (; k > 0 && i + 64 <= size; i += 64) {
    __m128i any =
        _mm_or_si128(_mm_or_si128(hits(i), hits(i + 16)), _mm_or_si128(hits(i + 32), hits(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; k > 0 && i + 16 <= size; i += 16) {
    int mask = _mm_movemask_epi8(hits(i));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < size; i++) {
    if (pattern.scan_table[data[i]]) return i;
  }
  return size;
}

// The earliest start, at or after `from`, of a literal whose scanned byte is at `at`; or npos.
size_t literal_start_at(const LINE_PATTERN& pattern, std::string_view buffer, size_t from,
                        size_t at) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(buffer.data());
  size_t best = std::string_view::npos;
  for (const LINE_PATTERN::ANCHOR& anchor : pattern.anchors) {
    if (anchor.byte != data[at] || anchor.offset > at - from) continue;
    size_t start = at - anchor.offset;
    const std::string& literal = pattern.literals[anchor.literal];
    if (literal.size() > buffer.size() - start) continue;
    if (same_text(data + start, literal, pattern.fold_case)) best = std::min(best, start);
  }
  return best;
}

// The first occurrence of a literal that starts at or after `from`, or npos.
size_t find_literal(const LINE_PATTERN& pattern, std::string_view buffer, size_t from) {
  const unsigned char* data = reinterpret_cast<const unsigned char*>(buffer.data());
  size_t size = buffer.size();
  size_t at = from;
  size_t best = std::string_view::npos;
  for (;;) {
    at = find_scan_byte(pattern, data, at, size);
    if (at >= size) return best;
    // A literal scanned by a byte further into it may still start earlier than one found.
    if (best != std::string_view::npos && at >= best + pattern.longest_offset) return best;
    best = std::min(best, literal_start_at(pattern, buffer, from, at));
    ++at;
  }
}

bool unit_at(std::string_view buffer, size_t at, std::string_view unit) {
  return !unit.empty() && at + unit.size() <= buffer.size() &&
         std::memcmp(buffer.data() + at, unit.data(), unit.size()) == 0;
}

// Whether the line ends counted in [from, to) can be had by counting bytes: one-byte units and,
// with a length limit, every stretch between line feeds well under it (then no line is cut).
bool count_by_bytes(std::string_view buffer, const LINE_LAYOUT& layout, size_t from, size_t to) {
  if (layout.width != 1 || layout.lf.size() != 1) return false;
  if (layout.max_line == 0) return true;
  size_t chunk = layout.max_line / 2;
  if (chunk == 0) return false;
  for (size_t at = from; at + chunk <= to; at += chunk) {
    if (std::memchr(buffer.data() + at, layout.lf[0], chunk) == nullptr) return false;
  }
  return true;
}

// Line ends in `size` bytes: every `lf`, and every `cr` (when `has_cr`) that no `lf` follows
// inside the bytes; a CR at the very end counts as an end.
uint64_t count_line_ends(const char* data, size_t size, char lf, bool has_cr, char cr) {
  uint64_t count = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lfs = _mm_set1_epi8(lf), crs = _mm_set1_epi8(cr);
  const __m128i zero = _mm_setzero_si128();
  while (i + 17 <= size) {
    // Byte counters (each match subtracts -1) folded into the total before they can wrap.
    __m128i counters = zero;
    for (int round = 0; round < 255 && i + 17 <= size; round++, i += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      __m128i ends = _mm_cmpeq_epi8(block, lfs);
      if (has_cr) {
        __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        __m128i lone_cr = _mm_andnot_si128(_mm_cmpeq_epi8(next, lfs), _mm_cmpeq_epi8(block, crs));
        ends = _mm_or_si128(ends, lone_cr);
      }
      counters = _mm_sub_epi8(counters, ends);
    }
    __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < size; i++) {
    if (data[i] == lf) {
      count++;
    } else if (has_cr && data[i] == cr && (i + 1 == size || data[i + 1] != lf)) {
      count++;
    }
  }
  return count;
}

// Lines that start in [from, to), both line starts.
uint64_t count_lines(std::string_view buffer, const LINE_LAYOUT& layout, size_t from, size_t to) {
  if (from >= to) return 0;
  if (!count_by_bytes(buffer, layout, from, to)) {
    uint64_t lines = 0;
    for (size_t at = from; at < to; ++lines) {
      size_t length = line_length_at(buffer, layout, at);
      if (length == 0) break;  // less than one unit left: no line
      at += length;
    }
    return lines;
  }
  const char* data = buffer.data() + from;
  size_t size = to - from;
  bool has_cr = layout.cr.size() == 1;
  uint64_t lines = count_line_ends(data, size, layout.lf[0], has_cr, has_cr ? layout.cr[0] : '\0');
  // The last line in the range has no end inside it when `to` is the end of a buffer without one.
  char last = data[size - 1];
  bool ends = last == layout.lf[0] || (layout.cr.size() == 1 && last == layout.cr[0]);
  if (!ends) lines++;
  return lines;
}

// Start of the line that holds offset `at`, no earlier than `floor` (a line start); in one-byte
// layouts only. Sets `clean` when no line end lies between the two.
size_t line_start_of(std::string_view buffer, const LINE_LAYOUT& layout, size_t floor, size_t at,
                     bool* clean) {
  const char lf = layout.lf[0];
  const bool has_cr = layout.cr.size() == 1;
  const char cr = has_cr ? layout.cr[0] : '\0';
  *clean = true;
  for (size_t q = at; q > floor; --q) {
    char c = buffer[q - 1];
    if (c == lf) return q;
    if (has_cr && c == cr) {
      // After a CR that an LF follows, the LF still belongs to the same end.
      if (q < buffer.size() && buffer[q] == lf) {
        *clean = false;
        continue;
      }
      return q;
    }
  }
  return floor;
}

bool run_matcher(LINE_PATTERN* pattern, std::string_view text, REGEXP_SPAN* spans) {
  if (pattern->regexps != nullptr) {
    pattern->text_copy.assign(text);
    return regexp_filter(*pattern->regexps, pattern->text_copy.c_str(), pattern->pattern.c_str(),
                         pattern->case_sensitive, nullptr, nullptr) == SUCCEED;
  }
  REGEXP_SPAN local[10];
  REGEXP_SPAN* out = spans != nullptr ? spans : local;
  size_t count = std::min<size_t>(pattern->spans, 10);
  return regexp_exec_text(&pattern->slot, text.data(), text.size(), pattern->pattern.c_str(),
                          pattern->flags, out, count) == REGEXP_MATCHED;
}

// What scanning for a byte costs in a sample of the text: how often it is met there (either case
// of a letter when case is ignored), with a fixed estimate that breaks ties and stands in for an
// empty sample.
struct SCAN_COSTS {
  uint64_t seen[256] = {};
  bool fold_case = false;

  uint64_t operator()(unsigned char c) const {
    const bool both_cases = fold_case && is_letter(c);
    const uint64_t count = both_cases ? seen[ascii_fold(c)] + seen[ascii_fold(c) - 32] : seen[c];
    return count * 1024 + static_cast<uint64_t>(byte_commonness(c)) * (both_cases ? 2 : 1);
  }
};

// The literals still without a scanned byte, with the cost of each one's rarest byte.
struct UNANCHORED {
  std::vector<uint64_t> rarest;
  std::vector<bool> covered;
  size_t left = 0;

  // Whether scanning for `byte`, which costs `cost`, serves literal `i`: it holds the byte, and the
  // byte is nearly as rare as its rarest.
  bool served(const std::string& literal, size_t i, unsigned char byte, uint64_t cost) const {
    return !covered[i] && literal.find(static_cast<char>(byte)) != std::string::npos &&
           cost <= rarest[i] * 2 + 2048;
  }
};

// The byte that serves most of the literals still without one, the cheaper of equals.
unsigned char best_scan_byte(const LINE_PATTERN& p, const SCAN_COSTS& cost,
                             const UNANCHORED& unanchored) {
  int chosen = -1;
  size_t chosen_serves = 0;
  uint64_t chosen_cost = UINT64_MAX;
  for (int c = 0; c < 256; c++) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const uint64_t c_cost = cost(byte);
    size_t serves = 0;
    for (size_t i = 0; i < p.literals.size(); i++) {
      if (unanchored.served(p.literals[i], i, byte, c_cost)) serves++;
    }
    if (serves > chosen_serves || (serves == chosen_serves && serves > 0 && c_cost < chosen_cost)) {
      chosen = c;
      chosen_serves = serves;
      chosen_cost = c_cost;
    }
  }
  return static_cast<unsigned char>(chosen);
}

// Scans for `byte` (both cases of a letter when case is ignored) and anchors to it every literal
// still without a byte that it serves.
void anchor_to(LINE_PATTERN* pattern, unsigned char byte, const SCAN_COSTS& cost,
               UNANCHORED* unanchored) {
  LINE_PATTERN& p = *pattern;
  std::vector<unsigned char> forms{byte};
  if (p.fold_case && is_letter(byte)) {
    forms = {ascii_fold(byte), static_cast<unsigned char>(ascii_fold(byte) - 32)};
  }
  for (uint32_t i = 0; i < p.literals.size(); i++) {
    if (!unanchored->served(p.literals[i], i, byte, cost(byte))) continue;
    const size_t offset = p.literals[i].find(static_cast<char>(byte));
    unanchored->covered[i] = true;
    unanchored->left--;
    p.longest_offset = std::max(p.longest_offset, offset + 1);
    for (unsigned char form : forms) p.anchors.push_back({form, i, static_cast<uint32_t>(offset)});
  }
  for (unsigned char form : forms) {
    if (!p.scan_table[form]) {
      p.scan_table[form] = true;
      p.scan_bytes.push_back(form);
    }
  }
}

// Picks the bytes the search scans for: for each literal a byte that is rare in `sample` (a
// piece of the text to search; by a fixed estimate where it says nothing), both cases of a letter
// when case is ignored; literals share a byte where one is about as rare as their rarest, so that
// fewer bytes are scanned for.
void choose_anchors(LINE_PATTERN* pattern, std::string_view sample) {
  LINE_PATTERN& p = *pattern;
  p.anchors.clear();
  p.scan_bytes.clear();
  p.longest_offset = 0;
  std::fill(std::begin(p.scan_table), std::end(p.scan_table), false);
  SCAN_COSTS cost;
  cost.fold_case = p.fold_case;
  for (unsigned char c : sample) cost.seen[c]++;
  const size_t n = p.literals.size();
  UNANCHORED unanchored{std::vector<uint64_t>(n, UINT64_MAX), std::vector<bool>(n, false), n};
  for (size_t i = 0; i < n; i++) {
    for (char c : p.literals[i]) {
      unanchored.rarest[i] = std::min(unanchored.rarest[i], cost(static_cast<unsigned char>(c)));
    }
  }
  while (unanchored.left > 0) anchor_to(&p, best_scan_byte(p, cost, unanchored), cost, &unanchored);
}

// Of the sets every match holds, takes the one the scan would stop least often for in `sample`:
// for each text its rarest byte there, summed over the set.
void choose_literals(LINE_PATTERN* pattern, std::string_view sample) {
  if (pattern->literal_choices.size() < 2) return;
  uint64_t seen[256] = {};
  for (unsigned char c : sample) seen[pattern->fold_case ? ascii_fold(c) : c]++;
  size_t best = 0;
  uint64_t best_stops = UINT64_MAX;
  for (size_t i = 0; i < pattern->literal_choices.size(); i++) {
    uint64_t stops = 0;
    for (const std::string& text : pattern->literal_choices[i]) {
      uint64_t rarest = UINT64_MAX;
      for (char c : text) rarest = std::min(rarest, seen[static_cast<unsigned char>(c)]);
      stops += rarest;
    }
    if (stops < best_stops) {
      best = i;
      best_stops = stops;
    }
  }
  pattern->literals = pattern->literal_choices[best];
}

}  // namespace

bool line_pattern_init(LINE_PATTERN* line_pattern, const char* pattern, int flags, size_t spans) {
  LINE_PATTERN& p = *line_pattern;
  p.pattern = pattern;
  p.flags = flags;
  p.spans = spans;
  p.literals.clear();
  p.scan_bytes.clear();
  p.anchors.clear();
  p.longest_offset = 0;
  std::fill(std::begin(p.scan_table), std::end(p.scan_table), false);
  p.slot = REGEXP_CACHE_SLOT();
  p.regexps = nullptr;
  p.literal_choices.clear();
  // Compiling once here tells whether anything can match; the slot keeps the result.
  p.compiled = regexp_exec_text(&p.slot, "", 0, pattern, flags, nullptr, 0) != REGEXP_BAD_PATTERN;
  if (!p.compiled) return false;
  p.tuned = false;
  p.fold_case = (flags & REGEXP_ICASE) != 0;
  p.literal_choices = required_text_choices(pattern, p.fold_case);
  if (!p.literal_choices.empty()) p.literals = p.literal_choices[0];
  choose_anchors(&p, {});
  return true;
}

namespace {

// The best set of texts that every line the global regexps of one name pass holds, and whether
// it is compared without regard to case. Every record of the name must pass, so the texts of any
// one of them will do; the best is kept with its own case rule.
struct FILTER_TEXTS {
  TEXT_SET best;
  bool fold_case = false;

  // Offers the texts of one record with its case rule (0 ignores case, 1 keeps it; other rules
  // give nothing to rely on). Texts are folded only when they are ASCII.
  void offer(TEXT_SET texts, int rule) {
    if (rule != 0 && rule != 1) return;
    const bool fold = rule == 0;
    for (std::string& text : texts) {
      if (text.empty()) return;
      for (char& c : text) {
        if (fold && static_cast<unsigned char>(c) >= 0x80) return;
        if (fold) c = static_cast<char>(ascii_fold(static_cast<unsigned char>(c)));
      }
    }
    if (better_required_texts(texts, best)) {
      best = std::move(texts);
      fold_case = fold;
    }
  }
};

// The substrings of a record of any of several substrings, split as the filter splits them: a
// trailing delimiter adds no piece, an empty piece passes everything.
TEXT_SET any_substring_pieces(const GLOBAL_REGEXP& regexp) {
  std::string_view list = regexp.expression;
  if (regexp.exp_delimiter == '\0') return {std::string(list)};
  TEXT_SET pieces;
  for (;;) {
    size_t end = list.find(regexp.exp_delimiter);
    pieces.emplace_back(list.substr(0, end));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
    if (list.empty()) break;
  }
  return pieces;
}

FILTER_TEXTS global_regexp_texts(const std::vector<GLOBAL_REGEXP>& regexps, std::string_view name) {
  FILTER_TEXTS texts;
  for (const GLOBAL_REGEXP& regexp : regexps) {
    if (regexp.name != name) continue;
    if (regexp.expression_type == EXPRESSION_SUBSTRING) {
      texts.offer({regexp.expression}, regexp.case_sensitive);
    } else if (regexp.expression_type == EXPRESSION_ANY_SUBSTRING) {
      texts.offer(any_substring_pieces(regexp), regexp.case_sensitive);
    } else if (regexp.expression_type == EXPRESSION_MATCH) {
      LINE_PATTERN entry;
      int rule = regexp.case_sensitive == 0 ? 0 : 1;
      if (line_pattern_init(&entry, regexp.expression.c_str(), rule == 0 ? REGEXP_ICASE : 0, 0)) {
        texts.offer(entry.literals, rule);
      }
    }
  }
  return texts;
}

}  // namespace

bool line_pattern_init_filter(LINE_PATTERN* line_pattern, const std::vector<GLOBAL_REGEXP>& regexps,
                              const char* pattern, int case_sensitive) {
  LINE_PATTERN& p = *line_pattern;
  std::string_view name = pattern != nullptr ? pattern : "";
  if (name.empty() || name[0] != '@') {
    line_pattern_init(&p, name.empty() ? "" : pattern, case_sensitive == 0 ? REGEXP_ICASE : 0, 0);
    if (name.empty()) p.literals.clear();
  } else {
    line_pattern_init(&p, "", 0, 0);
    FILTER_TEXTS texts = global_regexp_texts(regexps, name.substr(1));
    p.fold_case = texts.fold_case;
    p.literals = std::move(texts.best);
  }
  p.pattern = pattern != nullptr ? pattern : "";
  p.compiled = regexp_filter_usable(regexps, p.pattern.c_str(), case_sensitive);
  p.regexps = &regexps;
  p.case_sensitive = case_sensitive;
  choose_anchors(&p, {});
  return p.compiled;
}

bool line_pattern_matches(LINE_PATTERN* pattern, std::string_view text, REGEXP_SPAN* spans) {
  return pattern->compiled && run_matcher(pattern, text, spans);
}

bool line_pattern_texts_ascii(const LINE_PATTERN& pattern) {
  const auto ascii = [](const std::vector<std::string>& set) {
    for (const std::string& literal : set) {
      for (char c : literal) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
    }
    return true;
  };
  if (!ascii(pattern.literals)) return false;
  for (const std::vector<std::string>& set : pattern.literal_choices) {
    if (!ascii(set)) return false;
  }
  return true;
}

bool line_pattern_may_match(const LINE_PATTERN& pattern, std::string_view text) {
  if (!pattern.compiled) return false;
  if (pattern.literals.empty()) return true;
  for (const std::string& literal : pattern.literals) {
    if (literal.size() > text.size()) continue;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at + literal.size() <= text.size(); at++) {
      if (same_text(data + at, literal, pattern.fold_case)) return true;
    }
  }
  return false;
}

size_t line_length_at(std::string_view buffer, const LINE_LAYOUT& layout, size_t offset) {
  if (offset >= buffer.size()) return 0;
  size_t available = buffer.size() - offset;
  size_t limit = layout.max_line != 0 ? std::min(available, layout.max_line) : available;
  const char* p = buffer.data() + offset;
  if (layout.width == 1 && layout.lf.size() == 1) {
    const void* lf = std::memchr(p, layout.lf[0], limit);
    size_t lf_at = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) : limit;
    if (layout.cr.size() == 1) {
      // Only a CR before the first LF can end the line first.
      const void* cr = std::memchr(p, layout.cr[0], lf_at);
      if (cr != nullptr) {
        size_t cr_at = static_cast<size_t>(static_cast<const char*>(cr) - p);
        return cr_at + 1 < limit && p[cr_at + 1] == layout.lf[0] ? cr_at + 2 : cr_at + 1;
      }
    }
    return lf != nullptr ? lf_at + 1 : limit;
  }
  size_t width = layout.width;
  std::string_view window(p, limit);
  size_t at = 0;
  for (; at + width <= limit; at += width) {
    if (unit_at(window, at, layout.lf)) return at + width;
    if (unit_at(window, at, layout.cr)) {
      return unit_at(window, at + width, layout.lf) ? at + 2 * width : at + width;
    }
  }
  return at;
}

std::string_view line_text(std::string_view buffer, const LINE_LAYOUT& layout, size_t offset,
                           size_t length) {
  std::string_view line = buffer.substr(offset, length);
  size_t width = layout.width;
  if (line.size() >= width && unit_at(line, line.size() - width, layout.lf)) {
    line.remove_suffix(width);
    if (line.size() >= width && unit_at(line, line.size() - width, layout.cr)) {
      line.remove_suffix(width);
    }
  } else if (line.size() >= width && unit_at(line, line.size() - width, layout.cr)) {
    line.remove_suffix(width);
  }
  size_t zero = line.find('\0');
  return zero == std::string_view::npos ? line : line.substr(0, zero);
}

void line_skip(std::string_view buffer, const LINE_LAYOUT& layout, LINE_CURSOR* cursor,
               uint64_t count) {
  for (uint64_t i = 0; i < count && cursor->offset < buffer.size(); i++) {
    size_t length = line_length_at(buffer, layout, cursor->offset);
    if (length == 0) return;
    cursor->offset += length;
    cursor->lines++;
  }
}

namespace {

// Brings the cursor's next occurrence of a literal up to date for a search from the cursor on
// (npos: none; never one when nothing can match). The first search with a pattern first chooses
// its literals and scanned bytes again, from the start of the text it searches.
void update_next_hit(LINE_PATTERN* pattern, std::string_view buffer, LINE_CURSOR* cursor) {
  if (!pattern->compiled) {
    cursor->next_hit = std::string_view::npos;
    cursor->hit_known = true;
    return;
  }
  if (!pattern->tuned) {
    std::string_view sample = buffer.substr(cursor->offset, SAMPLE_SIZE);
    choose_literals(pattern, sample);
    choose_anchors(pattern, sample);
    pattern->tuned = true;
  } else if (cursor->hit_known &&
             (cursor->next_hit == std::string_view::npos || cursor->next_hit >= cursor->offset)) {
    return;
  }
  cursor->next_hit = find_literal(*pattern, buffer, cursor->offset);
  cursor->hit_known = true;
}

// Moves the cursor over the rest of the buffer, in which no line holds a literal, or up to the
// line `last_line` when that comes first.
void pass_rest(std::string_view buffer, const LINE_LAYOUT& layout, LINE_CURSOR* cursor,
               uint64_t last_line) {
  uint64_t rest = cursor->count ? count_lines(buffer, layout, cursor->offset, buffer.size()) : 0;
  if (cursor->lines + rest <= last_line) {
    cursor->offset = buffer.size();
    cursor->lines += rest;
  } else {
    line_skip(buffer, layout, cursor, last_line - cursor->lines);
  }
}

// The start of the line that holds offset `hit`, with the lines from the cursor up to it counted
// in `passed`.
size_t start_of_hit_line(std::string_view buffer, const LINE_LAYOUT& layout,
                         const LINE_CURSOR& cursor, size_t hit, uint64_t* passed) {
  bool clean = false;
  size_t start = line_start_of(buffer, layout, cursor.offset, hit, &clean);
  *passed = cursor.count ? count_lines(buffer, layout, cursor.offset, start) : 0;
  if (clean && layout.max_line != 0 && hit - start >= layout.max_line) {
    // Inside a long line: the pieces before the one with the hit.
    size_t pieces = (hit - start) / layout.max_line;
    start += pieces * layout.max_line;
    *passed += pieces;
  }
  for (;;) {
    size_t length = line_length_at(buffer, layout, start);
    if (start + length > hit) break;
    start += length;
    ++*passed;
  }
  return start;
}

// Moves the cursor to the next line that holds a literal. False when no such line comes before
// the end of the buffer and the line `last_line`; the cursor is then at the first of the two.
bool move_to_hit(LINE_PATTERN* pattern, std::string_view buffer, const LINE_LAYOUT& layout,
                 LINE_CURSOR* cursor, uint64_t last_line) {
  update_next_hit(pattern, buffer, cursor);
  const size_t hit = cursor->next_hit;
  if (hit == std::string_view::npos) {
    pass_rest(buffer, layout, cursor, last_line);
    return false;
  }
  uint64_t passed = 0;
  const size_t start = start_of_hit_line(buffer, layout, *cursor, hit, &passed);
  if (cursor->lines + passed >= last_line) {
    line_skip(buffer, layout, cursor, last_line - cursor->lines);
    return false;
  }
  cursor->offset = start;
  cursor->lines += passed;
  return true;
}

// The search of line_search_next; without `full`, every line that holds a literal is found.
LINE_SEARCH_END search_next(LINE_PATTERN* pattern, std::string_view buffer,
                            const LINE_LAYOUT& layout, LINE_CURSOR* cursor, uint64_t last_line,
                            size_t max_tests, LINE_FOUND* found, REGEXP_SPAN* spans, bool full) {
  const bool search = !pattern->literals.empty() && layout.width == 1 && layout.lf.size() == 1;
  size_t tests = 0;
  while (cursor->offset < buffer.size() && cursor->lines < last_line) {
    if (tests >= max_tests) return LINE_SEARCH_END::PAUSED;
    // Where nothing can match, every line is passed over at once.
    if ((search || !pattern->compiled) &&
        !move_to_hit(pattern, buffer, layout, cursor, last_line)) {
      return LINE_SEARCH_END::ENDED;
    }
    const size_t start = cursor->offset;
    const size_t length = line_length_at(buffer, layout, start);
    if (length == 0) break;  // less than one unit left: no line
    std::string_view text = line_text(buffer, layout, start, length);
    cursor->offset = start + length;
    cursor->lines++;
    tests++;
    if (full ? run_matcher(pattern, text, spans) : pattern->compiled) {
      found->offset = start;
      found->length = length;
      found->number = cursor->lines;
      found->text = text;
      return LINE_SEARCH_END::MATCHED;
    }
  }
  return LINE_SEARCH_END::ENDED;
}

}  // namespace

LINE_SEARCH_END line_search_next(LINE_PATTERN* pattern, std::string_view buffer,
                                 const LINE_LAYOUT& layout, LINE_CURSOR* cursor, uint64_t last_line,
                                 size_t max_tests, LINE_FOUND* found, REGEXP_SPAN* spans) {
  return search_next(pattern, buffer, layout, cursor, last_line, max_tests, found, spans, true);
}

LINE_SEARCH_END line_candidate_next(LINE_PATTERN* pattern, std::string_view buffer,
                                    const LINE_LAYOUT& layout, LINE_CURSOR* cursor,
                                    uint64_t last_line, LINE_FOUND* found) {
  return search_next(pattern, buffer, layout, cursor, last_line, SIZE_MAX, found, nullptr, false);
}
