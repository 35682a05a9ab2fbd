// The matching engine under yvnregexp.h: POSIX extended expressions are translated into the
// syntax of the bundled backtracking engine and matched leftmost-longest, byte by byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Compile flags; together with the pattern text they are the key of a cache slot.
constexpr int REGEXP_ICASE = 0x01;  // ASCII letters match regardless of case
constexpr int REGEXP_NOSUB = 0x02;  // only "matched or not" is wanted

// Results of regexp_exec.
constexpr int REGEXP_MATCHED = 0;
constexpr int REGEXP_NO_MATCH = 1;
constexpr int REGEXP_BAD_PATTERN = 2;

// Repetition counts above this do not compile (the POSIX RE_DUP_MAX of the C library).
constexpr long REGEXP_DUP_MAX = 0x7fff;
// Groups nested deeper than this do not compile.
constexpr int REGEXP_MAX_NESTING = 256;
// Longer patterns do not compile: the engine's compile time grows with the square of the length
// (16 KB of "." take about 0.3 s); item keys hold at most 2 KB.
constexpr size_t REGEXP_MAX_PATTERN = 16384;
// Nor do patterns whose translation is longer than that of the longest pattern of ".": bracket
// expressions and word assertions are spelled out byte by byte and can grow a hundredfold, and a
// few thousand of them would otherwise take the engine minutes to compile.
constexpr size_t REGEXP_MAX_ENGINE_PATTERN = 9 * REGEXP_MAX_PATTERN;

// Byte offsets of a match or group inside the subject; -1 for a group that did not take part.
struct REGEXP_SPAN {
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
};

// Why an expression does not compile, as the POSIX error codes name the reasons.
enum class REGEXP_ERROR {
  NONE,
  BAD_PATTERN,
  BAD_COLLATING,       // a collating element of more than one byte
  BAD_CLASS,           // an unknown character class
  TRAILING_BACKSLASH,  // a backslash as the last character
  BAD_BACK_REFERENCE,  // a back-reference to a group not closed before it
  UNMATCHED_BRACKET,
  UNMATCHED_PAREN,
  UNMATCHED_BRACE,
  BAD_INTERVAL,    // an interval that is not {m}, {m,}, {m,n} or {,n} with m <= n
  BAD_RANGE,       // a range whose end comes before its start, or a misplaced "-"
  OUT_OF_MEMORY,   // also groups nested too deep and what the engine refuses
  BAD_REPETITION,  // a repetition operator without an operand
  TOO_BIG,         // a pattern or a repetition count too large
};

// The text the C library's regerror gives for the reason ("Unmatched ( or \\(", ...).
const char* regexp_error_text(REGEXP_ERROR error);

// Translates a POSIX extended expression, with the newline-sensitive rules ("." and negated
// brackets exclude the line feed, "^"/"$" also match after/before it) and the GNU escapes \w \W
// \s \S \b \B \< \> \` \', into the engine's syntax. Rejects what the C library's regcomp rejects
// (unbalanced brackets and parentheses, misplaced repetition, bad intervals and ranges, unknown
// classes, references to groups not yet closed), groups nested more than REGEXP_MAX_NESTING deep,
// patterns longer than REGEXP_MAX_PATTERN and translations longer than REGEXP_MAX_ENGINE_PATTERN.
// Returns true and fills `engine_pattern` and `group_count` on success; else false with the
// reason in *error when it is given.
bool posix_to_engine_syntax(std::string_view pattern, bool icase, std::string* engine_pattern,
                            size_t* group_count, REGEXP_ERROR* error = nullptr);

struct COMPILED_REGEXP;

// Why `pattern` does not compile with `flags`, in the words of the C library's regerror; empty
// when it compiles.
std::string regexp_compile_error(const char* pattern, int flags);

// One compile cache slot: the last pattern that compiled, its flags and the compiled form.
struct REGEXP_CACHE_SLOT {
  std::string pattern;
  int flags = 0;
  std::shared_ptr<COMPILED_REGEXP> compiled;  // null: the slot is empty
};

// Compiles `pattern` through `slot` (reused when text and flags are unchanged; a pattern that
// does not compile leaves the slot empty) and searches the NUL-terminated `string`. On
// REGEXP_MATCHED the first `count` spans receive the leftmost-longest match and groups 1 to
// count-1; with `count` 0 only the existence of a match is decided, which is cheaper. When the
// engine cannot settle the longest match within its step and memory limits, the first match it
// finds at the leftmost position is given instead; when even that cannot be settled (pathological
// backtracking) the result is REGEXP_NO_MATCH. Never throws.
int regexp_exec(REGEXP_CACHE_SLOT* slot, const char* string, const char* pattern, int flags,
                REGEXP_SPAN* spans, size_t count);

// regexp_exec on the `length` bytes at `string`, which need no NUL after them (a NUL among them is
// an ordinary byte): the subject begins and ends there for "^", "$", "\`" and "\'".
int regexp_exec_text(REGEXP_CACHE_SLOT* slot, const char* string, size_t length,
                     const char* pattern, int flags, REGEXP_SPAN* spans, size_t count);
