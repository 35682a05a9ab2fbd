// Translation of POSIX extended regular expressions (C locale, newline-sensitive) into the
// engine's Perl-like syntax, so that the engine never has to interpret POSIX rules itself.
//
// Every bracket expression, ".", \w, \W, \s and \S is turned into an explicit byte set computed
// here: the engine's own notion of line separators (it also counts CR and FF) and of classes
// never comes into play. Anchors become look-arounds that only consider the line feed.
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "yvnregexp/regexp_engine.h"

using BYTE_SET = std::bitset<256>;

struct TRANSLATION {
  std::string_view pattern;
  size_t pos = 0;
  bool icase = false;
  std::string out;
  size_t group_count = 0;
  std::vector<bool> closed_groups;  // index: group number
  int depth = 0;
  bool failed = false;
  REGEXP_ERROR error = REGEXP_ERROR::NONE;  // why it failed first
};

static bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
static bool is_ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
static bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
static bool is_ascii_alnum(unsigned char c) {
  return is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c);
}
static unsigned char ascii_upper(unsigned char c) {
  return is_ascii_lower(c) ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

static BYTE_SET set_of_range(unsigned first, unsigned last) {
  BYTE_SET set;
  for (unsigned c = first; c <= last; c++) set.set(c);
  return set;
}

// The classes of the C locale, as the C library defines them there.
static bool class_set(std::string_view name, bool icase, BYTE_SET* set) {
  BYTE_SET upper = set_of_range('A', 'Z'), lower = set_of_range('a', 'z');
  BYTE_SET digit = set_of_range('0', '9');
  // Case-insensitive matching widens the case classes to all letters.
  if (icase && (name == "upper" || name == "lower")) name = "alpha";
  if (name == "alpha") {
    *set = upper | lower;
  } else if (name == "upper") {
    *set = upper;
  } else if (name == "lower") {
    *set = lower;
  } else if (name == "digit") {
    *set = digit;
  } else if (name == "alnum") {
    *set = upper | lower | digit;
  } else if (name == "xdigit") {
    *set = digit | set_of_range('A', 'F') | set_of_range('a', 'f');
  } else if (name == "space") {
    *set = set_of_range('\t', '\r');
    set->set(' ');
  } else if (name == "blank") {
    *set = BYTE_SET();
    set->set('\t');
    set->set(' ');
  } else if (name == "punct") {
    *set = set_of_range(33, 126) & ~(upper | lower | digit);
  } else if (name == "print") {
    *set = set_of_range(32, 126);
  } else if (name == "graph") {
    *set = set_of_range(33, 126);
  } else if (name == "cntrl") {
    *set = set_of_range(0, 31);
    set->set(127);
  } else {
    return false;
  }
  return true;
}

static BYTE_SET word_set() {
  BYTE_SET set;
  class_set("alnum", false, &set);
  set.set('_');
  return set;
}

static void emit_byte(std::string* out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  if (is_ascii_alnum(c) || c >= 0x80) {
    // Letters, digits and bytes above ASCII are never special to the engine.
    out->push_back(static_cast<char>(c));
  } else {
    out->append("\\x{");
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 15]);
    out->push_back('}');
  }
}

// Writes the bytes that match as one atom. `set` holds the pattern's bytes as compared: under
// icase the subject byte is upper-cased before the test, as the C library does. Members are
// written one by one (no ranges), which keeps the set exact when the engine folds case itself.
static std::string set_atom(const BYTE_SET& set, bool icase) {
  BYTE_SET matching;
  for (unsigned c = 0; c < 256; c++) {
    unsigned char tested = icase ? ascii_upper(static_cast<unsigned char>(c)) : c;
    if (set.test(tested)) matching.set(c);
  }
  if (matching.none()) return "(?:(?!))";
  if (matching.all()) return "(?s:.)";
  bool negate = matching.count() > 128;
  const BYTE_SET listed = negate ? ~matching : matching;
  std::string atom = negate ? "[^" : "[";
  for (unsigned c = 0; c < 256; c++) {
    if (listed.test(c)) emit_byte(&atom, static_cast<unsigned char>(c));
  }
  atom.push_back(']');
  return atom;
}

static void emit_set(TRANSLATION* t, const BYTE_SET& set) {
  t->out.append(set_atom(set, t->icase));
}

// Word boundaries spelled out with look-arounds on the C locale's word characters: the engine's
// own word assertions misbehave after a repeated group (they can make it skip valid matches).
static void emit_word_assertion(TRANSLATION* t, unsigned char kind) {
  std::string word = set_atom(word_set(), false);
  std::string before = "(?<=" + word + ")", not_before = "(?<!" + word + ")";
  std::string after = "(?=" + word + ")", not_after = "(?!" + word + ")";
  switch (kind) {
    case '<':
      t->out.append(not_before + after);
      break;
    case '>':
      t->out.append(before + not_after);
      break;
    case 'b':
      t->out.append("(?:" + not_before + after + "|" + before + not_after + ")");
      break;
    default:  // 'B'
      t->out.append("(?:" + before + after + "|" + not_before + not_after + ")");
  }
}

static bool fail(TRANSLATION* t, REGEXP_ERROR error) {
  if (!t->failed) t->error = error;
  t->failed = true;
  return false;
}

static bool at_end(const TRANSLATION* t) { return t->pos >= t->pattern.size(); }
static unsigned char peek(const TRANSLATION* t, size_t ahead = 0) {
  size_t at = t->pos + ahead;
  return at < t->pattern.size() ? static_cast<unsigned char>(t->pattern[at]) : 0;
}
static bool has(const TRANSLATION* t, size_t ahead) { return t->pos + ahead < t->pattern.size(); }

enum BRACKET_KIND { BRACKET_CHAR, BRACKET_EQUIV, BRACKET_CLASS };

struct BRACKET_ELEMENT {
  BRACKET_KIND kind = BRACKET_CHAR;
  unsigned char ch = 0;
  BYTE_SET members;  // for classes
};

// "[.x.]", "[=x=]" or "[:name:]" with t->pos at the "[". Names are at most 31 bytes; collating
// elements and equivalence classes of the C locale are single bytes.
static bool parse_bracket_symbol(TRANSLATION* t, BRACKET_ELEMENT* element) {
  char delimiter = static_cast<char>(peek(t, 1));
  t->pos += 2;
  std::string name;
  for (;;) {
    if (name.size() >= 31 || at_end(t)) return fail(t, REGEXP_ERROR::UNMATCHED_BRACKET);
    char c = static_cast<char>(peek(t));
    if (c == delimiter && has(t, 1) && peek(t, 1) == ']') break;
    name.push_back(c);
    t->pos++;
  }
  t->pos += 2;
  if (delimiter == ':') {
    element->kind = BRACKET_CLASS;
    return class_set(name, t->icase, &element->members) || fail(t, REGEXP_ERROR::BAD_CLASS);
  }
  if (name.size() != 1) return fail(t, REGEXP_ERROR::BAD_COLLATING);
  element->kind = delimiter == '=' ? BRACKET_EQUIV : BRACKET_CHAR;
  element->ch = static_cast<unsigned char>(name[0]);
  if (t->icase) element->ch = ascii_upper(element->ch);
  return true;
}

static bool parse_bracket_element(TRANSLATION* t, bool accept_hyphen, BRACKET_ELEMENT* element) {
  unsigned char c = peek(t);
  if (c == '[' && has(t, 1) && (peek(t, 1) == '.' || peek(t, 1) == '=' || peek(t, 1) == ':')) {
    return parse_bracket_symbol(t, element);
  }
  // A "-" that is neither first, last nor a range end cannot be told from a range.
  if (c == '-' && !accept_hyphen && !(has(t, 1) && peek(t, 1) == ']')) {
    return fail(t, REGEXP_ERROR::BAD_RANGE);
  }
  element->kind = BRACKET_CHAR;
  element->ch = t->icase ? ascii_upper(c) : c;
  t->pos++;
  return true;
}

// A bracket expression with t->pos just after the "[".
static bool parse_bracket(TRANSLATION* t) {
  BYTE_SET set;
  bool negated = false;
  if (peek(t) == '^' && has(t, 0)) {
    negated = true;
    t->pos++;
  }
  bool first = true;
  for (;;) {
    // Nothing at all after the "[" (or "[^") is no bracket expression, in the C library's words.
    if (at_end(t)) {
      return fail(t, first ? REGEXP_ERROR::BAD_PATTERN : REGEXP_ERROR::UNMATCHED_BRACKET);
    }
    if (!first && peek(t) == ']') break;
    BRACKET_ELEMENT start;
    if (!parse_bracket_element(t, first, &start)) return false;
    first = false;
    if (at_end(t)) return fail(t, REGEXP_ERROR::UNMATCHED_BRACKET);
    bool range = false;
    if (start.kind == BRACKET_CHAR && peek(t) == '-') {
      if (!has(t, 1)) return fail(t, REGEXP_ERROR::UNMATCHED_BRACKET);
      range = peek(t, 1) != ']';  // a "-" before the closing "]" is an ordinary member
    }
    if (range) {
      t->pos++;
      BRACKET_ELEMENT end;
      if (!parse_bracket_element(t, true, &end)) return false;
      if (end.kind != BRACKET_CHAR || start.ch > end.ch) return fail(t, REGEXP_ERROR::BAD_RANGE);
      set |= set_of_range(start.ch, end.ch);
    } else if (start.kind == BRACKET_CLASS) {
      set |= start.members;
    } else {
      set.set(start.ch);
    }
  }
  t->pos++;  // the closing "]"
  if (negated) {
    // Newline-sensitive matching: a negated bracket never matches a line feed.
    set.set('\n');
    set.flip();
  }
  emit_set(t, set);
  return true;
}

// "{m}", "{m,}", "{m,n}" or "{,n}" with t->pos at the "{"; anything else does not compile.
static bool parse_interval(TRANSLATION* t, std::string* quantifier) {
  t->pos++;
  auto read_number = [t](long* number, char* stop) {
    *number = -1;
    bool bad = false;
    for (;;) {
      if (at_end(t)) return false;
      unsigned char c = peek(t);
      t->pos++;
      if (c == '}' || c == ',') {
        *stop = static_cast<char>(c);
        break;
      }
      if (is_ascii_digit(c) && !bad) {
        *number = *number < 0 ? c - '0' : std::min(REGEXP_DUP_MAX + 1, *number * 10 + (c - '0'));
      } else {
        bad = true;
      }
    }
    if (bad) *number = -2;
    return true;
  };
  long min = 0, max = 0;
  char stop = 0;
  if (!read_number(&min, &stop)) return fail(t, REGEXP_ERROR::UNMATCHED_BRACE);
  if (min == -2 || (min == -1 && stop != ',')) return fail(t, REGEXP_ERROR::BAD_INTERVAL);
  if (min == -1) min = 0;
  if (stop == '}') {
    max = min;
  } else {
    if (!read_number(&max, &stop)) return fail(t, REGEXP_ERROR::UNMATCHED_BRACE);
    if (max == -2 || stop != '}') return fail(t, REGEXP_ERROR::BAD_INTERVAL);
  }
  if (max != -1 && min > max) return fail(t, REGEXP_ERROR::BAD_INTERVAL);
  if ((max == -1 ? min : max) > REGEXP_DUP_MAX) return fail(t, REGEXP_ERROR::TOO_BIG);
  quantifier->assign("{");
  quantifier->append(std::to_string(min));
  quantifier->push_back(',');
  if (max != -1) quantifier->append(std::to_string(max));
  quantifier->push_back('}');
  return true;
}

static bool parse_alternatives(TRANSLATION* t);

static void mark_closed(TRANSLATION* t, size_t group) {
  if (t->closed_groups.size() <= group) t->closed_groups.resize(group + 1, false);
  t->closed_groups[group] = true;
}

// A backslash sequence with t->pos at the "\\": a word or buffer assertion (which takes no
// repetition, so *repeatable becomes false), a class shorthand, a back-reference or a quoted byte.
static bool parse_escape(TRANSLATION* t, bool* repeatable) {
  if (!has(t, 1)) return fail(t, REGEXP_ERROR::TRAILING_BACKSLASH);
  unsigned char e = peek(t, 1);
  t->pos += 2;
  BYTE_SET set;
  switch (e) {
    case '<':
    case '>':
    case 'b':
    case 'B':
      emit_word_assertion(t, e);
      *repeatable = false;
      break;
    case '`':
      t->out.append("\\A");
      *repeatable = false;
      break;
    case '\'':
      t->out.append("\\z");
      *repeatable = false;
      break;
    case 'w':
      emit_set(t, word_set());
      break;
    case 'W':
      emit_set(t, ~word_set());
      break;
    case 's':
      class_set("space", false, &set);
      emit_set(t, set);
      break;
    case 'S':
      class_set("space", false, &set);
      emit_set(t, ~set);
      break;
    default:
      if (e >= '1' && e <= '9') {
        size_t group = e - '0';
        if (group >= t->closed_groups.size() || !t->closed_groups[group]) {
          return fail(t, REGEXP_ERROR::BAD_BACK_REFERENCE);
        }
        // A group that did not take part matches nothing (the engine's longest-match mode
        // would let it match the empty string).
        std::string number(1, static_cast<char>(e));
        t->out.append("(?:(?(" + number + ")\\g{" + number + "}|(?!)))");
      } else {
        emit_byte(&t->out, e);
      }
  }
  return true;
}

// The repetition operators after the atom written from out[atom_start] on, with t->pos just
// after the atom; none at all is fine.
static bool parse_quantifiers(TRANSLATION* t, size_t atom_start) {
  std::vector<std::string> quantifiers;
  while (!at_end(t)) {
    std::string quantifier;
    unsigned char c = peek(t);
    if (c == '*' || c == '+' || c == '?') {
      quantifier.push_back(static_cast<char>(c));
      t->pos++;
    } else if (c == '{') {
      if (!parse_interval(t, &quantifier)) return false;
    } else {
      break;
    }
    quantifiers.push_back(std::move(quantifier));
  }
  if (quantifiers.empty()) return true;
  // "a**" or "a+?" repeat the repetition; the engine would read a lazy or possessive operator,
  // so each further operator applies to a group around the previous ones.
  std::string opening;
  for (size_t i = 1; i < quantifiers.size(); i++) opening.append("(?:");
  t->out.insert(atom_start, opening);
  for (size_t i = 0; i < quantifiers.size(); i++) {
    if (i > 0) t->out.push_back(')');
    t->out.append(quantifiers[i]);
  }
  return true;
}

// One atom with its repetition operators. Anchors take none: a repetition after them is an error,
// found when the next piece starts with it.
static bool parse_piece(TRANSLATION* t) {
  size_t atom_start = t->out.size();
  unsigned char c = peek(t);
  bool repeatable = true;
  switch (c) {
    case '*':
    case '+':
    case '?':
    case '{':
      return fail(t, REGEXP_ERROR::BAD_REPETITION);
    case '(': {
      // The parser recurses per group: deeper nesting is refused rather than risking the stack
      // (the engine itself refuses a few hundred levels).
      if (t->depth >= REGEXP_MAX_NESTING) return fail(t, REGEXP_ERROR::OUT_OF_MEMORY);
      t->pos++;
      size_t group = ++t->group_count;
      t->out.push_back('(');
      t->depth++;
      if (!parse_alternatives(t)) return false;
      if (at_end(t) || peek(t) != ')') return fail(t, REGEXP_ERROR::UNMATCHED_PAREN);
      t->pos++;
      t->depth--;
      t->out.push_back(')');
      mark_closed(t, group);
      break;
    }
    case '[':
      t->pos++;
      if (!parse_bracket(t)) return false;
      break;
    case '.': {
      t->pos++;
      BYTE_SET all;
      all.set();
      all.reset('\n');
      emit_set(t, all);
      break;
    }
    case '^':
      t->pos++;
      t->out.append("(?<![^\\x{0A}])");
      repeatable = false;
      break;
    case '$':
      t->pos++;
      t->out.append("(?![^\\x{0A}])");
      repeatable = false;
      break;
    case '\\':
      if (!parse_escape(t, &repeatable)) return false;
      break;
    default:
      // Includes ")" outside any group and "}", which are ordinary characters here.
      t->pos++;
      emit_byte(&t->out, c);
  }
  if (!repeatable) return true;
  return parse_quantifiers(t, atom_start);
}

static bool parse_branch(TRANSLATION* t) {
  while (!at_end(t)) {
    unsigned char c = peek(t);
    if (c == '|' || (c == ')' && t->depth > 0)) break;
    if (!parse_piece(t)) return false;
  }
  return true;
}

static bool parse_alternatives(TRANSLATION* t) {
  // A back-reference sees only the groups closed before the alternation or in its own branch.
  std::vector<bool> closed_before = t->closed_groups;
  if (!parse_branch(t)) return false;
  while (!at_end(t) && peek(t) == '|') {
    t->pos++;
    t->out.push_back('|');
    std::vector<bool> closed_so_far = std::move(t->closed_groups);
    t->closed_groups = closed_before;
    if (!parse_branch(t)) return false;
    if (t->closed_groups.size() < closed_so_far.size()) {
      t->closed_groups.resize(closed_so_far.size(), false);
    }
    for (size_t group = 0; group < closed_so_far.size(); group++) {
      if (closed_so_far[group]) t->closed_groups[group] = true;
    }
  }
  return true;
}

bool posix_to_engine_syntax(std::string_view pattern, bool icase, std::string* engine_pattern,
                            size_t* group_count, REGEXP_ERROR* error) {
  REGEXP_ERROR ignored;
  if (error == nullptr) error = &ignored;
  *error = REGEXP_ERROR::TOO_BIG;
  if (pattern.size() > REGEXP_MAX_PATTERN) return false;
  TRANSLATION t;
  t.pattern = pattern;
  t.icase = icase;
  t.out.reserve(pattern.size() * 2);
  if (!parse_alternatives(&t) || t.failed) {
    *error = t.error;
    return false;
  }
  // Only a ")" inside a group stops parse_alternatives before the end; at the top level that
  // ")" is an ordinary character and was consumed.
  if (!at_end(&t)) {
    *error = REGEXP_ERROR::BAD_PATTERN;
    return false;
  }
  if (t.out.size() > REGEXP_MAX_ENGINE_PATTERN) return false;
  *error = REGEXP_ERROR::NONE;
  *engine_pattern = std::move(t.out);
  *group_count = t.group_count;
  return true;
}

const char* regexp_error_text(REGEXP_ERROR error) {
  switch (error) {
    case REGEXP_ERROR::NONE:
      return "Success";
    case REGEXP_ERROR::BAD_PATTERN:
      break;
    case REGEXP_ERROR::BAD_COLLATING:
      return "Invalid collation character";
    case REGEXP_ERROR::BAD_CLASS:
      return "Invalid character class name";
    case REGEXP_ERROR::TRAILING_BACKSLASH:
      return "Trailing backslash";
    case REGEXP_ERROR::BAD_BACK_REFERENCE:
      return "Invalid back reference";
    case REGEXP_ERROR::UNMATCHED_BRACKET:
      return "Unmatched [, [^, [:, [., or [=";
    case REGEXP_ERROR::UNMATCHED_PAREN:
      return "Unmatched ( or \\(";
    case REGEXP_ERROR::UNMATCHED_BRACE:
      return "Unmatched \\{";
    case REGEXP_ERROR::BAD_INTERVAL:
      return "Invalid content of \\{\\}";
    case REGEXP_ERROR::BAD_RANGE:
      return "Invalid range end";
    case REGEXP_ERROR::OUT_OF_MEMORY:
      return "Memory exhausted";
    case REGEXP_ERROR::BAD_REPETITION:
      return "Invalid preceding regular expression";
    case REGEXP_ERROR::TOO_BIG:
      return "Regular expression too big";
  }
  return "Invalid regular expression";
}
