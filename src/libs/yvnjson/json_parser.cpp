// JSON validator: a single pass over the text with an explicit stack of open containers.
#include "yvnjson/json_parser.h"

#include <cstdint>
#include <vector>

#include "yvnjson/json_scan.h"

namespace {

// Checks a text in one pass and gives back the object's length or a reason for failure.
// json_validate drives a state machine: EXPECT says what must come next, and a vector of awaited
// closing brackets replaces recursion. VALIDATION scans the single tokens; its methods take a
// position and return the one after the token, or NO_POSITION once fail has written the reason.
// The walk ends when the outermost bracket is popped, after which only blanks may remain.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Serves two ways: as a result it means the scan failed, and as the `at` argument of fail it means
// there is no place in the text to quote.
constexpr size_t NO_POSITION = std::string_view::npos;

// The token methods index `text` at the given position without a check, so the caller must have
// made sure it is below the size.
struct VALIDATION {
  std::string_view text;
  std::string* error;

  // Records the reason (with the rest of the text from `at`, when there is a position) and
  // returns NO_POSITION so that callers can pass the failure straight up.
  size_t fail(const char* reason, size_t at) const {
    // A caller that wants no reason still gets the failure result, so the scans need not test the
    // pointer.
    if (error == nullptr) return NO_POSITION;
    // Drops what an earlier call left. The string must not be the one `text` looks into, as it is
    // overwritten before the rest of the text is copied.
    error->clear();
    error->reserve(1024);
    error->append(reason);
    if (at != NO_POSITION) {
      error->append(" at: '");
      // substr throws for a start beyond the size, so the position is capped. A failure at the
      // very end quotes an empty rest: "at: ''".
      error->append(text.substr(at < text.size() ? at : text.size()));
      error->push_back('\'');
    }
    return NO_POSITION;
  }

  size_t skip_blanks(size_t p) const {
    while (p < text.size() && is_blank(text[p])) p++;
    return p;
  }

  // `p` is at the opening quote; returns the position after the closing one.
  size_t string(size_t p) const {
    const size_t n = text.size();
    // The increment first steps over the opening quote and later over the last byte of each
    // escape. `p` never passes `n` here, so `n - p` cannot wrap around; with the quote as last
    // byte the run is 0 long and the next test fails.
    for (p++;; p++) {
      p += json_plain_run(text.data() + p, n - p);
      if (p >= n) return fail("unexpected end of string data", NO_POSITION);
      const char c = text[p];
      // The run stopped inside the text, so this byte is a quote, a backslash or a control
      // character.
      if (c == '"') return p + 1;
      // Raw DEL and bytes above 0x7f are allowed; only bytes below 0x20 must be escaped.
      if (c != '\\') return fail("invalid control character in string data", p);
      if (p + 1 >= n) return fail("invalid escape sequence in string", p);
      switch (text[p + 1]) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          // Moves to the escape's second character; the loop's own increment then leaves it.
          p++;
          break;
        case 'u':
          // Offsets 2 to 5 are the four hex digits after the backslash and the 'u'. The bound is
          // tested before each read, so a text that ends within the escape fails here.
          for (size_t i = 2; i < 6; i++) {
            if (p + i >= n || !is_hex_digit(text[p + i])) {
              return fail("invalid escape sequence in string", p);
            }
          }
          // With the backslash at 10, the last digit is at 15, and the loop's increment continues
          // at 16.
          p += 5;
          break;
        default:
          return fail("invalid escape sequence in string data", p);
      }
    }
  }

  // `p` is at '-' or a digit; returns the position after the number.
  size_t number(size_t start) const {
    const size_t n = text.size();
    size_t p = start;
    if (text[p] == '-') p++;
    const size_t int_start = p;
    while (p < n && is_digit(text[p])) p++;
    const size_t int_digits = p - int_start;
    // Rejects a lone "-" (no digits) and leading zeros: "01" has two digits starting with '0',
    // while "0" and "-0.5" have one integer digit and pass.
    if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) {
      return fail("invalid numeric value format", start);
    }
    if (p < n && text[p] == '.') {
      for (p++; p < n && is_digit(text[p]);) p++;
      // "1.2.3" is refused here with a numeric reason; otherwise the walk would stop at the second
      // dot and complain about a missing bracket.
      if (p < n && text[p] == '.') return fail("invalid numeric value format", start);
    }
    if (p < n && (text[p] == 'e' || text[p] == 'E')) {
      p++;
      if (p < n && (text[p] == '+' || text[p] == '-')) p++;
      // Must come before the digit test, which reads text[p]. "1e" and "1e+" end up here.
      if (p >= n) return fail("unexpected end of numeric value", NO_POSITION);
      if (!is_digit(text[p])) return fail("invalid power value of number in E notation", p);
      while (p < n && is_digit(text[p])) p++;
    }
    // What follows the number is not judged here: for "12x" this is the position of 'x', which
    // AFTER_VALUE then refuses.
    return p;
  }

  size_t literal(size_t p) const {
    std::string_view word;
    switch (text[p]) {
      case 't':
        word = "true";
        break;
      case 'f':
        word = "false";
        break;
      // The caller comes here only on 't', 'f' or 'n', so this case is 'n'.
      default:
        word = "null";
        break;
    }
    // substr shortens at the end of the text, so a cut-off "tru" compares unequal instead of being
    // read past its end.
    if (text.substr(p, word.size()) != word) return fail("invalid literal value", p);
    return p + word.size();
  }
};

// Where the walk is: what the next characters must be.
enum class EXPECT : uint8_t {
  OBJECT_FIRST,  // after '{': '}' or the first name
  NAME,          // a pair's name
  VALUE,         // any value
  ARRAY_FIRST,   // after '[': ']' or the first value
  AFTER_VALUE,   // ',' or the closing bracket of the innermost container
};

// The walk over the text: its position, what comes next there, and the closing bracket each open
// container waits for. Each step below handles one state and returns false when the text fails
// (the reason recorded).
struct WALK {
  WALK(const VALIDATION& validation, size_t start) : v(validation), p(start) {}

  const VALIDATION& v;
  size_t p;
  EXPECT expect = EXPECT::OBJECT_FIRST;
  std::vector<char> open;

  bool at(char c) const { return p < v.text.size() && v.text[p] == c; }
  bool fail(const char* reason, size_t where) const {
    v.fail(reason, where);
    return false;
  }
  // Closes the innermost container at its bracket.
  void close() {
    p++;
    open.pop_back();
    expect = EXPECT::AFTER_VALUE;
  }
};

// Just after an opening bracket: the `closing` bracket of an empty container, or its `first`
// element.
bool container_first(WALK& w, char closing, EXPECT first) {
  w.p = w.v.skip_blanks(w.p);
  if (w.at(closing)) {
    w.close();
  } else {
    w.expect = first;
  }
  return true;
}

bool name(WALK& w) {
  if (!w.at('"')) return w.fail("invalid object name", w.p);
  if ((w.p = w.v.string(w.p)) == NO_POSITION) return false;
  w.p = w.v.skip_blanks(w.p);
  if (!w.at(':')) return w.fail("invalid object name/value separator", w.p);
  w.p++;
  w.expect = EXPECT::VALUE;
  return true;
}

bool value(WALK& w) {
  w.p = w.v.skip_blanks(w.p);
  if (w.p >= w.v.text.size()) return w.fail("unexpected end of object value", NO_POSITION);
  const char c = w.v.text[w.p];
  if (c == '{' || c == '[') {
    w.open.push_back(c == '{' ? '}' : ']');
    w.p++;
    w.expect = c == '{' ? EXPECT::OBJECT_FIRST : EXPECT::ARRAY_FIRST;
    return true;
  }
  if (c == '"') {
    w.p = w.v.string(w.p);
  } else if (c == '-' || is_digit(c)) {
    w.p = w.v.number(w.p);
  } else if (c == 't' || c == 'f' || c == 'n') {
    w.p = w.v.literal(w.p);
  } else {
    return w.fail("invalid JSON object value starting character", w.p);
  }
  w.expect = EXPECT::AFTER_VALUE;
  return w.p != NO_POSITION;
}

bool after_value(WALK& w) {
  w.p = w.v.skip_blanks(w.p);
  const char closing = w.open.back();
  if (w.at(',')) {
    w.p++;
    if (closing == '}') {
      w.p = w.v.skip_blanks(w.p);
      w.expect = EXPECT::NAME;
    } else {
      w.expect = EXPECT::VALUE;
    }
  } else if (w.at(closing)) {
    w.close();
  } else {
    return w.fail(closing == '}' ? "invalid object format, expected closing character '}'"
                                 : "invalid array format, expected closing character ']'",
                  w.p);
  }
  return true;
}

bool step(WALK& w) {
  switch (w.expect) {
    case EXPECT::OBJECT_FIRST:
      return container_first(w, '}', EXPECT::NAME);
    case EXPECT::NAME:
      return name(w);
    case EXPECT::ARRAY_FIRST:
      return container_first(w, ']', EXPECT::VALUE);
    case EXPECT::VALUE:
      return value(w);
    case EXPECT::AFTER_VALUE:
      return after_value(w);
  }
  return false;
}

}  // namespace

size_t json_validate(std::string_view text, std::string* error) {
  text = text.substr(0, text.find('\0'));
  const VALIDATION v{text, error};
  WALK w(v, v.skip_blanks(0));
  if (!w.at('{')) {
    v.fail("invalid object format, expected opening character '{'", w.p);
    return 0;
  }
  w.p++;
  w.open.push_back('}');
  while (!w.open.empty()) {
    if (!step(w)) return 0;
  }
  const size_t length = w.p;
  const size_t rest = v.skip_blanks(w.p);
  if (rest < text.size()) {
    v.fail("invalid character following JSON object", rest);
    return 0;
  }
  return length;
}
