// Text matching: POSIX extended regular expressions with per-thread compile caches, output
// templates, and the named global regular expressions sent by the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Expression types as the server numbers them in "expression_type".
constexpr int EXPRESSION_SUBSTRING = 0;
constexpr int EXPRESSION_ANY_SUBSTRING = 1;
constexpr int EXPRESSION_NO_SUBSTRING = 2;
constexpr int EXPRESSION_MATCH = 3;
constexpr int EXPRESSION_NO_MATCH = 4;

// One named expression received with the list of active checks. Several records may share a
// name; together they form one filter.
struct GLOBAL_REGEXP {
  std::string name;        // without the leading "@"
  std::string expression;  // substring, delimited list of substrings, or regular expression
  int32_t expression_type = EXPRESSION_SUBSTRING;
  char exp_delimiter = '\0';   // list separator for EXPRESSION_ANY_SUBSTRING; NUL: no list
  uint8_t case_sensitive = 1;  // 1 case-sensitive, 0 case-insensitive, other: see regexp_filter
};

// The first match of `pattern` in the NUL-terminated `string` (case-sensitive), or nullptr when
// the string is null, the pattern does not compile or nothing matches. When `len` is given it is
// set to 0 on entry and to the number of bytes matched on success. Matching is newline-sensitive:
// "." and negated brackets never match a line feed, "^" and "$" also match at line feeds.
const char* regexp_find(const char* string, const char* pattern, size_t* len = nullptr);

// Matches `pattern` (case-sensitive) and builds the value from `output_template`: "\0" to "\9"
// insert the whole match or a group (nothing for a group that did not take part), "\@" gives only
// group 1 and drops the rest of the template, "\\" gives one backslash. An absent or empty template
// gives a copy of the whole string. Empty result (nullopt) when the string is null, the pattern
// does not compile, nothing matches, or "\@" is used and group 1 did not take part.
std::optional<std::string> regexp_extract(const char* string, const char* pattern,
                                          const char* output_template);

// The filter of active checks. `pattern` is a regular expression (tested with `case_sensitive`,
// non-zero meaning case-sensitive), "@name" for the global regexps of that name in `regexps`, or
// absent/empty (every string passes). Returns SUCCEED when the string passes, FAIL otherwise (a
// pattern that does not compile and a null string never pass). When `output` is given (its value
// empty on entry) it receives, on success, the template expansion of the regular-expression match,
// or a copy of the whole string when there is none; on FAIL it is left empty.
int regexp_filter(const std::vector<GLOBAL_REGEXP>& regexps, const char* string,
                  const char* pattern, int case_sensitive, const char* output_template,
                  std::optional<std::string>* output);

// Whether a filter of regexp_filter can pass anything at all: an absent or empty pattern, a
// regular expression that compiles (with `case_sensitive` as there), or "@name" when the list has
// records of that name, each of a known type whose regular expression, if any, compiles.
bool regexp_filter_usable(const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                          int case_sensitive);

// Appends a record with copies of name and expression; duplicates are kept.
void global_regexp_add(std::vector<GLOBAL_REGEXP>* regexps, std::string_view name,
                       std::string_view expression, int expression_type, char exp_delimiter,
                       unsigned char case_sensitive);

// Removes every record; the storage stays allocated for the next list.
void global_regexp_clear(std::vector<GLOBAL_REGEXP>* regexps);
