// The texts every match of an expression holds, found by walking the expression as the
// translator reads it and combining what is known of its parts.
#include "yvnregexp/required_texts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "yvnregexp/regexp_engine.h"

namespace {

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
  if (set.empty() || set.size() > REQUIRED_TEXTS_MAX) return 0;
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
  if (set.size() > REQUIRED_TEXTS_MAX) return false;
  for (const std::string& text : set) {
    if (text.size() > MAX_EXACT_LENGTH) return false;
  }
  return true;
}

TEXT_INFO concat(const TEXT_INFO& a, const TEXT_INFO& b) {
  if (a.exact && b.exact && a.exact_set.size() * b.exact_set.size() <= REQUIRED_TEXTS_MAX) {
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
  if (x.exact && min == max && min <= static_cast<long>(REQUIRED_TEXTS_MAX)) {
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

// "\\" and the character after it, with w->pos at the backslash. Word bounds match no text and
// take no repetition (`repeatable` false); classes and back references are unknown texts.
TEXT_INFO walk_escape(WALK* w, bool* repeatable) {
  if (w->pos + 1 >= w->p.size()) {
    w->failed = true;
    return TEXT_INFO();
  }
  char e = peek(*w, 1);
  w->pos += 2;
  if (std::strchr("<>bB`'", e) != nullptr) {
    *repeatable = false;
    return empty_text();
  }
  if (std::strchr("wWsS123456789", e) != nullptr) return TEXT_INFO();
  return exact_info({std::string(1, e)});
}

// A group, with w->pos at its "(".
TEXT_INFO walk_group(WALK* w) {
  if (w->depth >= REGEXP_MAX_NESTING) {
    w->failed = true;
    return TEXT_INFO();
  }
  w->pos++;
  w->depth++;
  TEXT_INFO group = walk_alternatives(w);
  if (w->failed || peek(*w) != ')') {
    w->failed = true;
    return group;
  }
  w->pos++;
  w->depth--;
  return group;
}

// The atom a piece starts with. Anchors match no text and take no repetition (`repeatable`
// false); a repetition with nothing before it gives up.
TEXT_INFO walk_atom(WALK* w, bool* repeatable) {
  char c = peek(*w);
  switch (c) {
    case '*':
    case '+':
    case '?':
    case '{':
      w->failed = true;
      return TEXT_INFO();
    case '(':
      return walk_group(w);
    case '[':
      w->pos++;
      skip_bracket(w);
      return TEXT_INFO();
    case '.':
      w->pos++;
      return TEXT_INFO();
    case '^':
    case '$':
      w->pos++;
      *repeatable = false;
      return empty_text();
    case '\\':
      return walk_escape(w, repeatable);
    default:
      w->pos++;
      return exact_info({std::string(1, c)});
  }
}

// The repetitions that follow an atom ("*", "+", "?" and intervals, any number of them), applied
// to it in order.
TEXT_INFO walk_repeats(WALK* w, TEXT_INFO atom) {
  while (!at_end(*w)) {
    char c = peek(*w);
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

// An atom with its repetitions.
TEXT_INFO walk_piece(WALK* w) {
  bool repeatable = true;
  TEXT_INFO atom = walk_atom(w, &repeatable);
  if (w->failed || !repeatable) return atom;
  return walk_repeats(w, std::move(atom));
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
        for (char& c : text) c = static_cast<char>(ascii_fold(static_cast<unsigned char>(c)));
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

bool better_required_texts(const std::vector<std::string>& candidate,
                           const std::vector<std::string>& best) {
  return better_set(candidate, best);
}
