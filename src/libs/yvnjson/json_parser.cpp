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

}  // namespace

size_t json_validate(std::string_view text, std::string* error) {
  // Without a NUL, find gives npos and the whole view is kept. The cut comes before `v` is built
  // so that both work on the same text and positions.
  text = text.substr(0, text.find('\0'));
  const VALIDATION v{text, error};
  const size_t n = text.size();

  size_t p = v.skip_blanks(0);
  // Only an object may be outermost; an array or a bare value is refused at once.
  if (p >= n || text[p] != '{') {
    v.fail("invalid object format, expected opening character '{'", p);
    return 0;
  }
  // The closing bracket each open container waits for.
  std::vector<char> open{'}'};
  p++;
  EXPECT expect = EXPECT::OBJECT_FIRST;

  // For {"a":[1]} the stack grows from } to } ], the bracket at 7 pops the array, the one at 8
  // pops the object, and the loop ends with p = 9.
  while (!open.empty()) {
    switch (expect) {
      case EXPECT::OBJECT_FIRST:
        p = v.skip_blanks(p);
        if (p < n && text[p] == '}') {
          p++;
          open.pop_back();
          expect = EXPECT::AFTER_VALUE;
        } else {
          // NAME does not skip blanks itself; both ways into it have already done so.
          expect = EXPECT::NAME;
        }
        break;

      case EXPECT::NAME:
        if (p >= n || text[p] != '"') {
          v.fail("invalid object name", p);
          return 0;
        }
        // Leaves before the next skip_blanks, which would take NO_POSITION for a real position.
        if ((p = v.string(p)) == NO_POSITION) return 0;
        p = v.skip_blanks(p);
        if (p >= n || text[p] != ':') {
          v.fail("invalid object name/value separator", p);
          return 0;
        }
        p++;
        expect = EXPECT::VALUE;
        break;

      case EXPECT::ARRAY_FIRST:
        p = v.skip_blanks(p);
        if (p < n && text[p] == ']') {
          p++;
          open.pop_back();
          expect = EXPECT::AFTER_VALUE;
        } else {
          expect = EXPECT::VALUE;
        }
        break;

      case EXPECT::VALUE: {
        p = v.skip_blanks(p);
        if (p >= n) {
          v.fail("unexpected end of object value", NO_POSITION);
          return 0;
        }
        const char c = text[p];
        if (c == '"') {
          p = v.string(p);
        } else if (c == '-' || is_digit(c)) {
          p = v.number(p);
        } else if (c == 't' || c == 'f' || c == 'n') {
          p = v.literal(p);
        } else if (c == '{' || c == '[') {
          // The container's own closing bracket is pushed, so AFTER_VALUE can compare it directly
          // and a mismatch such as [1} fails.
          open.push_back(c == '{' ? '}' : ']');
          p++;
          expect = c == '{' ? EXPECT::OBJECT_FIRST : EXPECT::ARRAY_FIRST;
          break;
        } else {
          v.fail("invalid JSON object value starting character", p);
          return 0;
        }
        // Shared by the three scans above; an opened container has left the switch before this
        // point.
        if (p == NO_POSITION) return 0;
        expect = EXPECT::AFTER_VALUE;
        break;
      }

      case EXPECT::AFTER_VALUE: {
        p = v.skip_blanks(p);
        const char closing = open.back();
        if (p < n && text[p] == ',') {
          p++;
          if (closing == '}') {
            p = v.skip_blanks(p);
            // After a comma a name is required, so this goes to NAME and not OBJECT_FIRST:
            // {"a":1,} fails. In arrays, going to VALUE refuses [1,] in the same way.
            expect = EXPECT::NAME;
          } else {
            expect = EXPECT::VALUE;
          }
        } else if (p < n && text[p] == closing) {
          p++;
          // `expect` stays AFTER_VALUE, since the closed container is itself a value of the one
          // around it.
          open.pop_back();
        } else {
          v.fail(closing == '}' ? "invalid object format, expected closing character '}'"
                                : "invalid array format, expected closing character ']'",
                 p);
          return 0;
        }
        break;
      }
    }
  }

  // Taken before the trailing blanks are skipped: two blanks, {} and one more blank give 4. An
  // accepted object has at least 2 bytes, so 0 is free to mean failure.
  const size_t length = p;
  p = v.skip_blanks(p);
  if (p < n) {
    v.fail("invalid character following JSON object", p);
    return 0;
  }
  return length;
}
