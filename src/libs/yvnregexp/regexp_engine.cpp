// Compiling and matching with Boost.Regex (header-only, standalone) behind regexp_engine.h.
// The engine runs its Perl syntax with the POSIX leftmost-longest rule forced at match time.
#include "yvnregexp/regexp_engine.h"

// Backtracking memory per match, in 4 KB blocks: 32 MB lets a group repeated once per character
// run over a few hundred thousand characters. Blocks are taken only as a match needs them.
#define BOOST_REGEX_MAX_BLOCKS 8192
#include <algorithm>
#include <boost/regex.hpp>
#include <cstring>
#include <locale>

// Steps the engine may take in the current search; see state_budget.
static thread_local std::ptrdiff_t search_budget = 0;

// The engine sizes its step limit by the square of its own pattern's length, which the
// translation makes up to a hundred times longer than the pattern as written, and does not cap
// that term: a few hundred bytes of brackets would let one failing search run for hours. The
// limit is set from search_budget instead (the engine reads it when a search starts). This holds
// for every search on C strings in the program, so the engine is only reached through this file.
namespace boost {
namespace BOOST_REGEX_DETAIL_NS {
template <>
void perl_matcher<const char*, cmatch::allocator_type,
                  regex::traits_type>::estimate_max_state_count(std::random_access_iterator_tag*) {
  max_state_count = search_budget;
}
}  // namespace BOOST_REGEX_DETAIL_NS
}  // namespace boost

struct COMPILED_REGEXP {
  boost::regex expression;
  size_t group_count = 0;
};

static bool compile_into(REGEXP_CACHE_SLOT* slot, const char* pattern, int flags,
                         REGEXP_ERROR* error = nullptr) {
  std::string engine_pattern;
  size_t group_count = 0;
  if (!posix_to_engine_syntax(pattern, (flags & REGEXP_ICASE) != 0, &engine_pattern, &group_count,
                              error)) {
    return false;
  }
  // What the engine itself refuses after the translation is of its own limits.
  if (error != nullptr) *error = REGEXP_ERROR::OUT_OF_MEMORY;
  try {
    auto compiled = std::make_shared<COMPILED_REGEXP>();
    // The classic locale keeps case folding and classes to ASCII whatever the process locale is.
    compiled->expression.imbue(std::locale::classic());
    boost::regex::flag_type syntax = boost::regex::perl | boost::regex::no_except;
    if (flags & REGEXP_ICASE) syntax |= boost::regex::icase;
    compiled->expression.assign(engine_pattern, syntax);
    if (compiled->expression.status() != 0) return false;
    compiled->group_count = group_count;
    slot->compiled = std::move(compiled);
    return true;
  } catch (...) {
    // Out of memory or a limit of the engine while building the expression.
    return false;
  }
}

std::string regexp_compile_error(const char* pattern, int flags) {
  if (pattern == nullptr) return regexp_error_text(REGEXP_ERROR::BAD_PATTERN);
  REGEXP_CACHE_SLOT slot;
  REGEXP_ERROR error = REGEXP_ERROR::NONE;
  if (compile_into(&slot, pattern, flags, &error)) return "";
  return regexp_error_text(error);
}

// The engine's own rule, the larger of N*S*S and N*N plus a floor, with N the subject's length and
// S the pattern's length as written, and its ceiling on the whole (a few seconds of steps).
static std::ptrdiff_t state_budget(size_t pattern_size, size_t subject_size) {
  double n = static_cast<double>(std::max<size_t>(subject_size, 1));
  double s = static_cast<double>(std::max<size_t>(pattern_size, 1));
  double states = std::max(n * s * s, n * n) + 100000;
  return static_cast<std::ptrdiff_t>(std::min(states, double{BOOST_REGEX_MAX_STATE_COUNT}));
}

int regexp_exec(REGEXP_CACHE_SLOT* slot, const char* string, const char* pattern, int flags,
                REGEXP_SPAN* spans, size_t count) {
  return regexp_exec_text(slot, string, string == nullptr ? 0 : std::strlen(string), pattern, flags,
                          spans, count);
}

int regexp_exec_text(REGEXP_CACHE_SLOT* slot, const char* string, size_t length,
                     const char* pattern, int flags, REGEXP_SPAN* spans, size_t count) {
  if (pattern == nullptr) return REGEXP_BAD_PATTERN;
  if (slot->compiled == nullptr || slot->flags != flags || slot->pattern != pattern) {
    slot->compiled.reset();
    slot->pattern.clear();
    if (!compile_into(slot, pattern, flags)) return REGEXP_BAD_PATTERN;
    slot->pattern = pattern;
    slot->flags = flags;
  }
  if (string == nullptr) return REGEXP_NO_MATCH;
  const char* end = string + length;
  search_budget = state_budget(slot->pattern.size(), static_cast<size_t>(end - string));
  const boost::regex& expression = slot->compiled->expression;
  boost::cmatch match;
  // Whether a match exists does not depend on which one is chosen, and taking the first one
  // found avoids the search for the longest, which can take exponential time on ambiguous
  // expressions such as "(xx|x)*$".
  bool found = false;
  bool decided = false;
  if (count > 0) {
    try {
      found = boost::regex_search(string, end, match, expression, boost::match_posix);
      decided = true;
    } catch (...) {
      // The engine's step or memory limit: fall back to the first match.
    }
  }
  if (!decided) {
    try {
      found = boost::regex_search(string, end, match, expression, boost::match_perl);
    } catch (...) {
      // Pathological backtracking even for the first match: a match that cannot be decided
      // counts as no match.
      return REGEXP_NO_MATCH;
    }
  }
  if (!found) return REGEXP_NO_MATCH;
  for (size_t i = 0; i < count; i++) {
    spans[i] = REGEXP_SPAN();
    if (i < match.size() && match[i].matched) {
      spans[i].start = match[i].first - string;
      spans[i].end = match[i].second - string;
    }
  }
  return REGEXP_MATCHED;
}
