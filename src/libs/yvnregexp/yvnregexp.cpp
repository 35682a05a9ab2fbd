// Matching operations of the agent: regexp_find, regexp_extract with output templates, the
// active-check filter over global regexps. Compile caches are per thread, so no locks are taken.
#include "yvnregexp/yvnregexp.h"

#include <cstring>

#include "yvnbase/thread_object.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnregexp/regexp_engine.h"

constexpr size_t EXTRACT_SPANS = 10;  // the whole match and groups 1 to 9

// One slot per operation, so that a caller alternating between the two does not recompile.
static THREAD_OBJECT<REGEXP_CACHE_SLOT> find_slots;
static THREAD_OBJECT<REGEXP_CACHE_SLOT> extract_slots;

const char* regexp_find(const char* string, const char* pattern, size_t* len) {
  if (len != nullptr) *len = 0;
  if (string == nullptr) return nullptr;
  REGEXP_SPAN span;
  if (regexp_exec(&find_slots.get(), string, pattern, 0, &span, 1) != REGEXP_MATCHED)
    return nullptr;
  if (len != nullptr) *len = static_cast<size_t>(span.end - span.start);
  return string + span.start;
}

static std::string_view span_text(const char* string, const REGEXP_SPAN& span) {
  if (span.start < 0) return {};
  return std::string_view(string + span.start, static_cast<size_t>(span.end - span.start));
}

// Fills the template from the match; nullopt for "\@" when group 1 did not take part.
static std::optional<std::string> expand_template(const char* string, const REGEXP_SPAN* spans,
                                                  std::string_view output_template) {
  std::string result;
  size_t copied = 0;  // template text before this offset is dealt with
  size_t at = 0;
  while ((at = output_template.find('\\', at)) != std::string_view::npos) {
    char next = at + 1 < output_template.size() ? output_template[at + 1] : '\0';
    if (next >= '0' && next <= '9') {
      result.append(output_template.substr(copied, at - copied));
      result.append(span_text(string, spans[next - '0']));
      copied = at = at + 2;
    } else if (next == '@') {
      // Only group 1 is wanted: the template text before it is dropped on purpose.
      if (spans[1].start < 0) return std::nullopt;
      result.append(span_text(string, spans[1]));
      copied = at = at + 2;
    } else if (next == '\\') {
      result.append(output_template.substr(copied, at - copied));
      result.push_back('\\');
      copied = at = at + 2;
    } else {
      // A lone backslash stays; the character after it is ordinary text.
      result.append(output_template.substr(copied, at + 1 - copied));
      copied = at = at + 1;
    }
  }
  result.append(output_template.substr(copied));
  return result;
}

// The extract path with a given case rule (the filter uses it with the entry's rule).
static std::optional<std::string> extract_with_flags(const char* string, const char* pattern,
                                                     const char* output_template, int flags) {
  if (string == nullptr) return std::nullopt;
  bool whole_string = output_template == nullptr || *output_template == '\0';
  if (whole_string) flags |= REGEXP_NOSUB;
  REGEXP_SPAN spans[EXTRACT_SPANS];
  size_t wanted = whole_string ? 0 : EXTRACT_SPANS;
  if (regexp_exec(&extract_slots.get(), string, pattern, flags, spans, wanted) != REGEXP_MATCHED) {
    return std::nullopt;
  }
  if (whole_string) return std::string(string);
  return expand_template(string, spans, output_template);
}

std::optional<std::string> regexp_extract(const char* string, const char* pattern,
                                          const char* output_template) {
  return extract_with_flags(string, pattern, output_template, 0);
}

// A regular-expression test as the filter runs it: case-insensitive only for flag 0; with an
// output the template is expanded (a null expansion does not pass).
static bool regexp_test(const char* string, const char* pattern, int case_flag,
                        const char* output_template, std::optional<std::string>* output) {
  int flags = case_flag == 0 ? REGEXP_ICASE : 0;
  if (output != nullptr) {
    std::optional<std::string> expansion =
        extract_with_flags(string, pattern, output_template, flags);
    if (!expansion) return false;
    *output = std::move(expansion);
    return true;
  }
  return regexp_exec(&find_slots.get(), string, pattern, flags, nullptr, 0) == REGEXP_MATCHED;
}

// Case rule 0 ignores ASCII case, 1 compares bytes; any other value never finds anything.
static bool substring_occurs(std::string_view string, std::string_view expression,
                             int case_sensitive) {
  switch (case_sensitive) {
    case 0:
      return strcase_find(string, expression) != std::string_view::npos;
    case 1:
      return string.find(expression) != std::string_view::npos;
    default:
      return false;
  }
}

static bool any_substring_occurs(std::string_view string, std::string_view expression,
                                 char delimiter, int case_sensitive) {
  if (delimiter == '\0') return substring_occurs(string, expression, case_sensitive);
  for (;;) {
    size_t end = expression.find(delimiter);
    if (substring_occurs(string, expression.substr(0, end), case_sensitive)) return true;
    if (end == std::string_view::npos) return false;
    expression.remove_prefix(end + 1);
    // A trailing delimiter adds no empty piece.
    if (expression.empty()) return false;
  }
}

static bool global_regexp_passes(const GLOBAL_REGEXP& regexp, const char* string,
                                 const char* output_template, std::optional<std::string>* output) {
  switch (regexp.expression_type) {
    case EXPRESSION_SUBSTRING:
      return substring_occurs(string, regexp.expression, regexp.case_sensitive);
    case EXPRESSION_ANY_SUBSTRING:
      return any_substring_occurs(string, regexp.expression, regexp.exp_delimiter,
                                  regexp.case_sensitive);
    case EXPRESSION_NO_SUBSTRING:
      return !substring_occurs(string, regexp.expression, regexp.case_sensitive);
    case EXPRESSION_MATCH:
      return regexp_test(string, regexp.expression.c_str(), regexp.case_sensitive, output_template,
                         output);
    case EXPRESSION_NO_MATCH: {
      // An expression that does not compile passes nothing, here too.
      int flags = regexp.case_sensitive == 0 ? REGEXP_ICASE : 0;
      return regexp_exec(&find_slots.get(), string, regexp.expression.c_str(), flags, nullptr, 0) ==
             REGEXP_NO_MATCH;
    }
    default:
      return false;
  }
}

static bool filter_passes(const std::vector<GLOBAL_REGEXP>& regexps, const char* string,
                          const char* pattern, int case_sensitive, const char* output_template,
                          std::optional<std::string>* output) {
  if (pattern == nullptr || *pattern == '\0') return true;
  if (*pattern != '@') {
    return regexp_test(string, pattern, case_sensitive == 0 ? 0 : 1, output_template, output);
  }
  std::string_view name(pattern + 1);
  bool named = false;
  for (const GLOBAL_REGEXP& regexp : regexps) {
    if (regexp.name != name) continue;
    named = true;
    if (!global_regexp_passes(regexp, string, output_template, output)) return false;
  }
  return named;
}

int regexp_filter(const std::vector<GLOBAL_REGEXP>& regexps, const char* string,
                  const char* pattern, int case_sensitive, const char* output_template,
                  std::optional<std::string>* output) {
  if (output != nullptr) output->reset();
  if (string == nullptr) return FAIL;
  if (!filter_passes(regexps, string, pattern, case_sensitive, output_template, output)) {
    // An expansion made by an earlier entry of the name must not outlive the failure.
    if (output != nullptr) output->reset();
    return FAIL;
  }
  if (output != nullptr && !output->has_value()) *output = std::string(string);
  return SUCCEED;
}

static bool compiles(const char* pattern, int flags) {
  return regexp_exec(&find_slots.get(), "", pattern, flags, nullptr, 0) != REGEXP_BAD_PATTERN;
}

bool regexp_filter_usable(const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                          int case_sensitive) {
  if (pattern == nullptr || *pattern == '\0') return true;
  if (*pattern != '@') return compiles(pattern, case_sensitive == 0 ? REGEXP_ICASE : 0);
  std::string_view name(pattern + 1);
  bool named = false;
  for (const GLOBAL_REGEXP& regexp : regexps) {
    if (regexp.name != name) continue;
    named = true;
    switch (regexp.expression_type) {
      case EXPRESSION_SUBSTRING:
      case EXPRESSION_ANY_SUBSTRING:
      case EXPRESSION_NO_SUBSTRING:
        break;
      case EXPRESSION_MATCH:
      case EXPRESSION_NO_MATCH:
        if (!compiles(regexp.expression.c_str(), regexp.case_sensitive == 0 ? REGEXP_ICASE : 0)) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  return named;
}

void global_regexp_add(std::vector<GLOBAL_REGEXP>* regexps, std::string_view name,
                       std::string_view expression, int expression_type, char exp_delimiter,
                       unsigned char case_sensitive) {
  GLOBAL_REGEXP regexp;
  regexp.name = name;
  regexp.expression = expression;
  regexp.expression_type = expression_type;
  regexp.exp_delimiter = exp_delimiter;
  regexp.case_sensitive = case_sensitive;
  regexps->push_back(std::move(regexp));
}

void global_regexp_clear(std::vector<GLOBAL_REGEXP>* regexps) { regexps->clear(); }
