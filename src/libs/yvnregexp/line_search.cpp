// The line search of line_search.h: what every match must hold, found by walking the expression
// with the grammar of the translator, the search for those texts, and exact line bookkeeping.
#include "yvnregexp/line_search.h"

#include <algorithm>
#include <cstring>

#include "yvncommon/common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Sets of texts are kept only while this small; larger ones are no use to the search.
constexpr size_t MAX_SET = 16;
// The piece of the text whose bytes decide which bytes the search scans for.
constexpr size_t SAMPLE_SIZE = 65536;
// Exact texts are kept only while this short.
constexpr size_t MAX_EXACT_LENGTH = 256;

using TEXT_SET = std::vector<std::string>;

// What is known about the matches of a part of an expression.
struct TEXT_INFO {
  bool exact = false;  // `exact_set` holds every text the part can match
  TEXT_SET exact_set;
  std::string prefix;            // every match starts with it
  std::string suffix;            // every match ends with it
  TEXT_SET must;                 // every match holds one of these; empty: nothing known
  std::vector<TEXT_SET> others;  // the next best sets like `must`, for the text to choose from
};

// Sets kept beside the best one.
constexpr size_t MAX_OTHERS = 3;

// Worth of a set for the search: its shortest text, then fewer texts; 0 when unusable.
size_t set_worth(const TEXT_SET& set) {
  if (set.empty() || set.size() > MAX_SET) return 0;
  size_t shortest = SIZE_MAX;
  for (const std::string& text : set) shortest = std::min(shortest, text.size());
  return shortest;
}

bool better_set(const TEXT_SET& candidate, const TEXT_SET& best) {
  size_t a = set_worth(candidate), b = set_worth(best);
  if (a != b) return a > b;
  return a > 0 && candidate.size() < best.size();
}

// Offers a set that every match holds: it becomes the best, or one of the others.
void offer(TEXT_INFO* info, TEXT_SET candidate) {
  if (set_worth(candidate) == 0) return;
  std::sort(candidate.begin(), candidate.end());
  // A single text inside another kept one is no choice of its own (the longer is as good a
  // search), and one that holds a kept text replaces it.
  auto inside = [](const TEXT_SET& small, const TEXT_SET& large) {
    return small.size() == 1 && large.size() == 1 && large[0].find(small[0]) != std::string::npos;
  };
  if (inside(candidate, info->must)) return;
  for (const TEXT_SET& other : info->others) {
    if (other == candidate || inside(candidate, other)) return;
  }
  std::erase_if(info->others, [&](const TEXT_SET& other) { return inside(other, candidate); });
  if (better_set(candidate, info->must)) std::swap(candidate, info->must);
  if (set_worth(candidate) == 0) return;
  info->others.push_back(std::move(candidate));
  std::stable_sort(info->others.begin(), info->others.end(),
                   [](const TEXT_SET& a, const TEXT_SET& b) { return better_set(a, b); });
  if (info->others.size() > MAX_OTHERS) info->others.resize(MAX_OTHERS);
}

void offer_all(TEXT_INFO* info, const TEXT_INFO& from) {
  offer(info, from.must);
  for (const TEXT_SET& other : from.others) offer(info, other);
}

std::string common_prefix(const TEXT_SET& set) {
  if (set.empty()) return "";
  std::string prefix = set[0];
  for (const std::string& text : set) {
    size_t n = 0;
    while (n < prefix.size() && n < text.size() && prefix[n] == text[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

std::string common_suffix(const TEXT_SET& set) {
  if (set.empty()) return "";
  std::string suffix = set[0];
  for (const std::string& text : set) {
    size_t n = 0;
    while (n < suffix.size() && n < text.size() &&
           suffix[suffix.size() - 1 - n] == text[text.size() - 1 - n]) {
      ++n;
    }
    suffix.erase(0, suffix.size() - n);
  }
  return suffix;
}

TEXT_INFO exact_info(TEXT_SET set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  TEXT_INFO info;
  info.prefix = common_prefix(set);
  info.suffix = common_suffix(set);
  offer(&info, {info.prefix});
  offer(&info, {info.suffix});
  offer(&info, set);
  info.exact = true;
  info.exact_set = std::move(set);
  return info;
}

TEXT_INFO empty_text() { return exact_info({""}); }

bool exact_fits(const TEXT_SET& set) {
  if (set.size() > MAX_SET) return false;
  for (const std::string& text : set) {
    if (text.size() > MAX_EXACT_LENGTH) return false;
  }
  return true;
}

TEXT_INFO concat(const TEXT_INFO& a, const TEXT_INFO& b) {
  if (a.exact && b.exact && a.exact_set.size() * b.exact_set.size() <= MAX_SET) {
    TEXT_SET product;
    for (const std::string& x : a.exact_set) {
      for (const std::string& y : b.exact_set) product.push_back(x + y);
    }
    if (exact_fits(product)) return exact_info(std::move(product));
  }
  TEXT_INFO info;
  TEXT_SET joined_before, joined_after;
  if (a.exact) {
    for (const std::string& x : a.exact_set) joined_before.push_back(x + b.prefix);
    info.prefix = common_prefix(joined_before);
  } else {
    info.prefix = a.prefix;
  }
  if (b.exact) {
    for (const std::string& y : b.exact_set) joined_after.push_back(a.suffix + y);
    info.suffix = common_suffix(joined_after);
  } else {
    info.suffix = b.suffix;
  }
  offer_all(&info, a);
  offer_all(&info, b);
  offer(&info, {a.suffix + b.prefix});
  offer(&info, {info.prefix});
  offer(&info, {info.suffix});
  if (a.exact) offer(&info, joined_before);
  if (b.exact) offer(&info, joined_after);
  return info;
}

TEXT_INFO alternate(const TEXT_INFO& a, const TEXT_INFO& b) {
  if (a.exact && b.exact) {
    TEXT_SET both = a.exact_set;
    both.insert(both.end(), b.exact_set.begin(), b.exact_set.end());
    if (exact_fits(both)) return exact_info(std::move(both));
  }
  TEXT_INFO info;
  info.prefix = common_prefix({a.prefix, b.prefix});
  info.suffix = common_suffix({a.suffix, b.suffix});
  if (set_worth(a.must) > 0 && set_worth(b.must) > 0) {
    TEXT_SET either = a.must;
    either.insert(either.end(), b.must.begin(), b.must.end());
    offer(&info, either);
  }
  offer(&info, {info.prefix});
  offer(&info, {info.suffix});
  return info;
}

// A part repeated min to max times (max -1: without bound).
TEXT_INFO repeat(const TEXT_INFO& x, long min, long max) {
  if (max == 0) return empty_text();
  if (min == 0) {
    if (max == 1 && x.exact) return alternate(empty_text(), x);
    return TEXT_INFO();
  }
  if (x.exact && min == max && min <= static_cast<long>(MAX_SET)) {
    TEXT_INFO power = x;
    for (long i = 1; i < min && power.exact; i++) power = concat(power, x);
    if (power.exact) return power;
  }
  TEXT_INFO info;
  info.prefix = x.prefix;
  info.suffix = x.suffix;
  info.must = x.must;
  info.others = x.others;
  return info;
}

// The expression walked as the translator reads it. Only expressions that compiled are walked;
// anything unexpected gives up (nothing is relied on).
struct WALK {
  std::string_view p;
  size_t pos = 0;
  int depth = 0;
  bool failed = false;
};

bool at_end(const WALK& w) { return w.pos >= w.p.size(); }
char peek(const WALK& w, size_t ahead = 0) {
  return w.pos + ahead < w.p.size() ? w.p[w.pos + ahead] : '\0';
}

TEXT_INFO walk_alternatives(WALK* w);

// Past a bracket expression with w->pos just after its "[".
void skip_bracket(WALK* w) {
  if (peek(*w) == '^') w->pos++;
  bool first = true;
  while (!at_end(*w)) {
    char c = peek(*w);
    if (c == ']' && !first) {
      w->pos++;
      return;
    }
    first = false;
    if (c == '[' && (peek(*w, 1) == '.' || peek(*w, 1) == '=' || peek(*w, 1) == ':')) {
      char close[] = {peek(*w, 1), ']', '\0'};
      size_t end = w->p.find(close, w->pos + 2);
      if (end == std::string_view::npos) break;
      w->pos = end + 2;
    } else {
      w->pos++;
    }
  }
  w->failed = true;
}

// "{m}", "{m,}", "{m,n}" or "{,n}" with w->pos at the "{".
bool read_interval(WALK* w, long* min, long* max) {
  auto number = [w](long* value) {
    *value = -1;
    while (!at_end(*w) && peek(*w) >= '0' && peek(*w) <= '9') {
      *value = std::min(100000L, (*value < 0 ? 0 : *value * 10) + (peek(*w) - '0'));
      w->pos++;
    }
  };
  w->pos++;
  number(min);
  if (peek(*w) == '}') {
    if (*min < 0) return false;
    *max = *min;
    w->pos++;
    return true;
  }
  if (peek(*w) != ',') return false;
  w->pos++;
  number(max);
  if (peek(*w) != '}') return false;
  w->pos++;
  if (*min < 0) *min = 0;
  return true;
}

TEXT_INFO walk_piece(WALK* w) {
  char c = peek(*w);
  TEXT_INFO atom;
  bool repeatable = true;
  switch (c) {
    case '*':
    case '+':
    case '?':
    case '{':
      w->failed = true;
      return atom;
    case '(':
      if (w->depth >= REGEXP_MAX_NESTING) {
        w->failed = true;
        return atom;
      }
      w->pos++;
      w->depth++;
      atom = walk_alternatives(w);
      if (w->failed || peek(*w) != ')') {
        w->failed = true;
        return atom;
      }
      w->pos++;
      w->depth--;
      break;
    case '[':
      w->pos++;
      skip_bracket(w);
      break;
    case '.':
      w->pos++;
      break;
    case '^':
    case '$':
      w->pos++;
      atom = empty_text();
      repeatable = false;
      break;
    case '\\': {
      if (w->pos + 1 >= w->p.size()) {
        w->failed = true;
        return atom;
      }
      char e = peek(*w, 1);
      w->pos += 2;
      if (std::strchr("<>bB`'", e) != nullptr) {
        atom = empty_text();
        repeatable = false;
      } else if (std::strchr("wWsS123456789", e) == nullptr) {
        atom = exact_info({std::string(1, e)});
      }
      break;
    }
    default:
      w->pos++;
      atom = exact_info({std::string(1, c)});
  }
  if (!repeatable) return atom;
  while (!at_end(*w)) {
    c = peek(*w);
    long min = 0, max = -1;
    if (c == '*') {
      w->pos++;
    } else if (c == '+') {
      min = 1;
      w->pos++;
    } else if (c == '?') {
      max = 1;
      w->pos++;
    } else if (c == '{') {
      if (!read_interval(w, &min, &max)) {
        w->failed = true;
        return atom;
      }
    } else {
      break;
    }
    atom = repeat(atom, min, max);
  }
  return atom;
}

TEXT_INFO walk_branch(WALK* w) {
  TEXT_INFO info = empty_text();
  while (!at_end(*w) && !w->failed) {
    char c = peek(*w);
    if (c == '|' || (c == ')' && w->depth > 0)) break;
    info = concat(info, walk_piece(w));
  }
  return info;
}

TEXT_INFO walk_alternatives(WALK* w) {
  TEXT_INFO info = walk_branch(w);
  while (!w->failed && peek(*w) == '|') {
    w->pos++;
    info = alternate(info, walk_branch(w));
  }
  return info;
}

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
bool is_letter(unsigned char c) { return fold(c) >= 'a' && fold(c) <= 'z'; }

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
    return 150 - static_cast<int>(std::strchr(by_frequency, fold(c)) - by_frequency);
  if (c >= 0x21 && c < 0x7f) return 100;
  return 50;
}

bool same_text(const unsigned char* at, const std::string& literal, bool fold_case) {
  if (!fold_case) return std::memcmp(at, literal.data(), literal.size()) == 0;
  for (size_t i = 0; i < literal.size(); i++) {
    if (fold(at[i]) != fold(static_cast<unsigned char>(literal[i]))) return false;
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
  // At most MAX_SET literals with one byte each, in both cases: 32 bytes (more go to the table).
  __m128i needles[2 * MAX_SET];
  size_t k = bytes.size() <= 2 * MAX_SET ? bytes.size() : 0;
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
  uint64_t seen[256] = {};
  for (unsigned char c : sample) seen[c]++;
  auto cost = [&](unsigned char c) {
    uint64_t count = seen[c];
    if (p.fold_case && is_letter(c)) count = seen[fold(c)] + seen[fold(c) - 32];
    // The fixed estimate breaks ties and stands in for an empty sample.
    return count * 1024 +
           static_cast<uint64_t>(byte_commonness(c)) * (p.fold_case && is_letter(c) ? 2 : 1);
  };
  size_t n = p.literals.size();
  std::vector<uint64_t> best(n, UINT64_MAX);
  for (size_t i = 0; i < n; i++) {
    for (char c : p.literals[i]) best[i] = std::min(best[i], cost(static_cast<unsigned char>(c)));
  }
  std::vector<bool> covered(n, false);
  for (size_t left = n; left > 0;) {
    // The byte that serves most of the literals still without one, among those nearly as rare as
    // each literal's rarest.
    int chosen = -1;
    size_t chosen_serves = 0;
    uint64_t chosen_cost = UINT64_MAX;
    for (int c = 0; c < 256; c++) {
      size_t serves = 0;
      for (size_t i = 0; i < n; i++) {
        if (covered[i] || p.literals[i].find(static_cast<char>(c)) == std::string::npos) continue;
        if (cost(static_cast<unsigned char>(c)) <= best[i] * 2 + 2048) serves++;
      }
      uint64_t c_cost = cost(static_cast<unsigned char>(c));
      if (serves > chosen_serves ||
          (serves == chosen_serves && serves > 0 && c_cost < chosen_cost)) {
        chosen = c;
        chosen_serves = serves;
        chosen_cost = c_cost;
      }
    }
    unsigned char byte = static_cast<unsigned char>(chosen);
    std::vector<unsigned char> forms{byte};
    if (p.fold_case && is_letter(byte)) {
      forms = {fold(byte), static_cast<unsigned char>(fold(byte) - 32)};
    }
    for (uint32_t i = 0; i < n; i++) {
      if (covered[i]) continue;
      size_t offset = p.literals[i].find(static_cast<char>(byte));
      if (offset == std::string::npos || cost(byte) > best[i] * 2 + 2048) continue;
      covered[i] = true;
      left--;
      p.longest_offset = std::max(p.longest_offset, offset + 1);
      for (unsigned char form : forms) {
        p.anchors.push_back({form, i, static_cast<uint32_t>(offset)});
      }
    }
    for (unsigned char form : forms) {
      if (!p.scan_table[form]) {
        p.scan_table[form] = true;
        p.scan_bytes.push_back(form);
      }
    }
  }
}

// Of the sets every match holds, takes the one the scan would stop least often for in `sample`:
// for each text its rarest byte there, summed over the set.
void choose_literals(LINE_PATTERN* pattern, std::string_view sample) {
  if (pattern->literal_choices.size() < 2) return;
  uint64_t seen[256] = {};
  for (unsigned char c : sample) seen[pattern->fold_case ? fold(c) : c]++;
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

std::vector<std::vector<std::string>> required_text_choices(std::string_view pattern, bool icase) {
  WALK walk;
  walk.p = pattern;
  TEXT_INFO info = walk_alternatives(&walk);
  if (walk.failed || !at_end(walk) || set_worth(info.must) == 0) return {};
  std::vector<TEXT_SET> choices{std::move(info.must)};
  for (TEXT_SET& other : info.others) choices.push_back(std::move(other));
  if (icase) {
    // Texts that differ only in case are one text for a search that ignores it.
    for (TEXT_SET& texts : choices) {
      for (std::string& text : texts) {
        for (char& c : text) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
      }
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    }
  }
  return choices;
}

std::vector<std::string> required_texts(std::string_view pattern, bool icase) {
  std::vector<std::vector<std::string>> choices = required_text_choices(pattern, icase);
  return choices.empty() ? std::vector<std::string>() : std::move(choices[0]);
}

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

bool line_pattern_init_filter(LINE_PATTERN* line_pattern, const std::vector<GLOBAL_REGEXP>& regexps,
                              const char* pattern, int case_sensitive) {
  LINE_PATTERN& p = *line_pattern;
  std::string_view name = pattern != nullptr ? pattern : "";
  if (name.empty() || name[0] != '@') {
    line_pattern_init(&p, name.empty() ? "" : pattern, case_sensitive == 0 ? REGEXP_ICASE : 0, 0);
    if (name.empty()) p.literals.clear();
  } else {
    line_pattern_init(&p, "", 0, 0);
    name.remove_prefix(1);
    // Every record of the name must pass, so the texts of any one of them will do; the best is
    // kept with its own case rule. Substrings are folded only when they are ASCII.
    TEXT_SET best;
    bool best_fold = false;
    auto offer = [&](TEXT_SET texts, int rule) {
      if (rule != 0 && rule != 1) return;
      bool fold_case = rule == 0;
      for (std::string& text : texts) {
        if (text.empty()) return;
        for (char& c : text) {
          if (fold_case && static_cast<unsigned char>(c) >= 0x80) return;
          if (fold_case) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        }
      }
      if (better_set(texts, best)) {
        best = std::move(texts);
        best_fold = fold_case;
      }
    };
    for (const GLOBAL_REGEXP& regexp : regexps) {
      if (regexp.name != name) continue;
      if (regexp.expression_type == EXPRESSION_SUBSTRING) {
        offer({regexp.expression}, regexp.case_sensitive);
      } else if (regexp.expression_type == EXPRESSION_ANY_SUBSTRING) {
        TEXT_SET pieces;
        std::string_view list = regexp.expression;
        if (regexp.exp_delimiter == '\0') {
          pieces.emplace_back(list);
        } else {
          // As the filter splits: a trailing delimiter adds no piece, an empty one passes all.
          for (;;) {
            size_t end = list.find(regexp.exp_delimiter);
            pieces.emplace_back(list.substr(0, end));
            if (end == std::string_view::npos) break;
            list.remove_prefix(end + 1);
            if (list.empty()) break;
          }
        }
        offer(std::move(pieces), regexp.case_sensitive);
      } else if (regexp.expression_type == EXPRESSION_MATCH) {
        LINE_PATTERN entry;
        int rule = regexp.case_sensitive == 0 ? 0 : 1;
        if (line_pattern_init(&entry, regexp.expression.c_str(), rule == 0 ? REGEXP_ICASE : 0, 0)) {
          offer(entry.literals, rule);
        }
      }
    }
    p.fold_case = best_fold;
    p.literals = std::move(best);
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

// The search of line_search_next; without `full`, every line that holds a literal is found.
LINE_SEARCH_END search_next(LINE_PATTERN* pattern, std::string_view buffer,
                            const LINE_LAYOUT& layout, LINE_CURSOR* cursor, uint64_t last_line,
                            size_t max_tests, LINE_FOUND* found, REGEXP_SPAN* spans, bool full) {
  const bool search = !pattern->literals.empty() && layout.width == 1 && layout.lf.size() == 1;
  size_t tests = 0;
  while (cursor->offset < buffer.size() && cursor->lines < last_line) {
    if (tests >= max_tests) return LINE_SEARCH_END::PAUSED;
    size_t start = cursor->offset;
    if (search || !pattern->compiled) {
      if (!pattern->compiled) {
        // Nothing matches: every line is passed over.
        cursor->next_hit = std::string_view::npos;
        cursor->hit_known = true;
      } else if (!pattern->tuned) {
        // The bytes to scan for are chosen again from the start of the first text searched.
        std::string_view sample = buffer.substr(cursor->offset, SAMPLE_SIZE);
        choose_literals(pattern, sample);
        choose_anchors(pattern, sample);
        pattern->tuned = true;
        cursor->next_hit = find_literal(*pattern, buffer, cursor->offset);
        cursor->hit_known = true;
      } else if (!cursor->hit_known || (cursor->next_hit != std::string_view::npos &&
                                        cursor->next_hit < cursor->offset)) {
        cursor->next_hit = find_literal(*pattern, buffer, cursor->offset);
        cursor->hit_known = true;
      }
      size_t hit = cursor->next_hit;
      if (hit == std::string_view::npos) {
        uint64_t rest =
            cursor->count ? count_lines(buffer, layout, cursor->offset, buffer.size()) : 0;
        if (cursor->lines + rest <= last_line) {
          cursor->offset = buffer.size();
          cursor->lines += rest;
        } else {
          line_skip(buffer, layout, cursor, last_line - cursor->lines);
        }
        return LINE_SEARCH_END::ENDED;
      }
      bool clean = false;
      start = line_start_of(buffer, layout, cursor->offset, hit, &clean);
      uint64_t passed = cursor->count ? count_lines(buffer, layout, cursor->offset, start) : 0;
      if (clean && layout.max_line != 0 && hit - start >= layout.max_line) {
        // Inside a long line: the pieces before the one with the hit.
        size_t pieces = (hit - start) / layout.max_line;
        start += pieces * layout.max_line;
        passed += pieces;
      }
      for (;;) {
        size_t length = line_length_at(buffer, layout, start);
        if (start + length > hit) break;
        start += length;
        passed++;
      }
      if (cursor->lines + passed >= last_line) {
        line_skip(buffer, layout, cursor, last_line - cursor->lines);
        return LINE_SEARCH_END::ENDED;
      }
      cursor->offset = start;
      cursor->lines += passed;
    }
    size_t length = line_length_at(buffer, layout, start);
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
