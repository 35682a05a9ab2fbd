// Fuzzes the regular-expression layer with server-sent patterns, subjects, templates and global
// regexps. Beyond "no crash, no hang, no read out of bounds", the operations must agree.
//
// Input: one flag byte, then NUL-separated fields: pattern, subject, output template, and up to
// MAX_REGEXPS global regexps, each as four header bytes (type, delimiter, case rule, name) and
// the expression.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yvncommon/common.h"
#include "yvnregexp/regexp_engine.h"
#include "yvnregexp/yvnregexp.h"

namespace {

// Bounds that keep one run well under the time-out when instrumented. A failing search on an
// ambiguous pattern runs until the engine gives up, after about max(N*S*S, N*N) + 100000 steps
// for a subject of N and a pattern of S bytes, so the subject is cut to keep that near
// STEP_LIMIT. Compile time grows with the square of the translated pattern: longer translations
// are only translated, not compiled.
constexpr size_t MAX_PATTERN = 512;
constexpr size_t MAX_EXPRESSION = 64;
constexpr size_t MAX_SUBJECT = 320;
constexpr size_t MAX_TEMPLATE = 256;
constexpr size_t MAX_REGEXPS = 4;
constexpr size_t STEP_LIMIT = 100000;
constexpr size_t MAX_COMPILED = 8192;

constexpr uint8_t FLAG_CASE_RULE = 0x03;    // the filter's case_sensitive: 0 to 3
constexpr uint8_t FLAG_NO_TEMPLATE = 0x04;  // the template is absent (null)
constexpr uint8_t FLAG_NO_OUTPUT = 0x08;    // the filter is asked for pass/fail only
constexpr uint8_t FLAG_ICASE = 0x10;        // the direct engine call folds case

void check(bool condition) {
  if (!condition) std::abort();
}

// Takes the text up to the next NUL (or the end), at most `limit` bytes of it.
std::string next_field(std::string_view* rest, size_t limit) {
  size_t end = rest->find('\0');
  std::string_view field = rest->substr(0, end);
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end + 1);
  return std::string(field.substr(0, limit));
}

// Translated lengths under both case rules; the longer decides whether the pattern is compiled.
size_t translated_size(const std::string& pattern) {
  size_t longest = 0;
  for (bool icase : {false, true}) {
    std::string engine_pattern;
    size_t group_count = 0;
    if (posix_to_engine_syntax(pattern, icase, &engine_pattern, &group_count)) {
      check(group_count <= pattern.size() && engine_pattern.empty() == pattern.empty());
    }
    longest = std::max(longest, engine_pattern.size());
  }
  return longest;
}

// The engine directly: spans lie inside the subject, in order, the whole match always set.
void exercise_engine(const std::string& pattern, const std::string& subject, bool icase,
                     REGEXP_SPAN* spans) {
  std::string engine_pattern;
  size_t group_count = 0;
  bool translated = posix_to_engine_syntax(pattern, icase, &engine_pattern, &group_count);
  REGEXP_CACHE_SLOT slot;
  int rc =
      regexp_exec(&slot, subject.c_str(), pattern.c_str(), icase ? REGEXP_ICASE : 0, spans, 10);
  check(rc == REGEXP_MATCHED || rc == REGEXP_NO_MATCH || rc == REGEXP_BAD_PATTERN);
  if (!translated) check(rc == REGEXP_BAD_PATTERN);
  if (rc != REGEXP_MATCHED) return;
  for (size_t i = 0; i < 10; i++) {
    if (spans[i].start < 0) {
      check(i > 0 && spans[i].end < 0);
      continue;
    }
    check(spans[i].start <= spans[i].end);
    check(static_cast<size_t>(spans[i].end) <= subject.size());
  }
}

// find, extract and the plain-pattern filter agree with one another and, when case counts, with
// the engine's spans.
void exercise_operations(const std::string& pattern, const std::string& subject,
                         const char* output_template, int case_rule, bool want_output,
                         const REGEXP_SPAN* case_spans) {
  size_t len = 1;
  const char* found = regexp_find(subject.c_str(), pattern.c_str(), &len);
  if (found == nullptr) {
    check(len == 0);
  } else {
    check(found >= subject.c_str() && found <= subject.c_str() + subject.size());
    check(len <= static_cast<size_t>(subject.c_str() + subject.size() - found));
  }
  if (case_spans != nullptr) {
    check((found != nullptr) == (case_spans[0].start >= 0));
    if (found != nullptr) {
      check(found - subject.c_str() == case_spans[0].start);
      check(static_cast<std::ptrdiff_t>(len) == case_spans[0].end - case_spans[0].start);
    }
  }

  std::optional<std::string> extracted =
      regexp_extract(subject.c_str(), pattern.c_str(), output_template);
  if (extracted) check(found != nullptr);
  if (found != nullptr && output_template != nullptr && std::strcmp(output_template, "\\0") == 0) {
    check(extracted == std::string_view(found, len));
  }

  // A plain pattern in the filter takes the extract path, case-sensitive for any non-zero rule.
  std::vector<GLOBAL_REGEXP> none;
  std::optional<std::string> output;
  int rc = regexp_filter(none, subject.c_str(), pattern.c_str(), case_rule, output_template,
                         want_output ? &output : nullptr);
  check(rc == SUCCEED || rc == FAIL);
  if (want_output) check((rc == SUCCEED) == output.has_value());
  if (pattern.empty()) check(rc == SUCCEED && (!want_output || output == subject));
  // Without a template only "matched or not" is asked, and the whole subject is the value.
  bool whole = output_template == nullptr || *output_template == '\0';
  if (rc == SUCCEED && want_output && whole) check(output == subject);
  if (!pattern.empty() && pattern[0] != '@' && case_rule != 0) {
    if (want_output) {
      check(output == extracted);
    } else {
      check((rc == SUCCEED) == (found != nullptr));
    }
  }
}

GLOBAL_REGEXP make_regexp(const std::string& field) {
  GLOBAL_REGEXP regexp;
  auto header = [&field](size_t i) {
    return i < field.size() ? static_cast<unsigned char>(field[i]) : 0;
  };
  // Types past the known ones and odd case rules are part of what a server may send.
  regexp.expression_type = static_cast<int32_t>(header(0) % 6);
  // Fields hold no NUL: 0x01 stands for "no list delimiter".
  regexp.exp_delimiter = header(1) == 1 ? '\0' : static_cast<char>(header(1));
  regexp.case_sensitive = static_cast<uint8_t>(header(2) % 3);
  regexp.name = std::string(1, static_cast<char>('a' + header(3) % 3));
  if (field.size() > 4) regexp.expression = field.substr(4, MAX_EXPRESSION);
  return regexp;
}

// Every name of the table once, the fuzzed pattern when it names one, and a name nobody has.
void exercise_globals(const std::vector<GLOBAL_REGEXP>& regexps, const std::string& pattern,
                      const std::string& subject, const char* output_template, int case_rule,
                      bool want_output) {
  bool whole = output_template == nullptr || *output_template == '\0';
  std::vector<std::string> names{"@z"};
  if (!pattern.empty() && pattern[0] == '@') names.push_back(pattern);
  for (const GLOBAL_REGEXP& regexp : regexps) {
    std::string name = "@" + regexp.name;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : names) {
    std::optional<std::string> output;
    int rc = regexp_filter(regexps, subject.c_str(), name.c_str(), case_rule, output_template,
                           want_output ? &output : nullptr);
    check(rc == SUCCEED || rc == FAIL);
    if (want_output) check((rc == SUCCEED) == output.has_value());
    if (rc == SUCCEED && want_output && whole) check(output == subject);
    if (name == "@z") check(rc == FAIL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string pattern = next_field(&rest, MAX_PATTERN);
  std::string subject = next_field(&rest, MAX_SUBJECT);
  const std::string output_template = next_field(&rest, MAX_TEMPLATE);
  std::vector<GLOBAL_REGEXP> regexps;
  while (!rest.empty() && regexps.size() < MAX_REGEXPS) {
    regexps.push_back(make_regexp(next_field(&rest, 4 + MAX_EXPRESSION)));
  }
  size_t longest = pattern.size();
  for (const GLOBAL_REGEXP& r : regexps) longest = std::max(longest, r.expression.size());
  subject.resize(std::min(subject.size(), STEP_LIMIT / std::max<size_t>(1, longest * longest)));

  const bool icase = (flags & FLAG_ICASE) != 0;
  const char* template_arg = (flags & FLAG_NO_TEMPLATE) ? nullptr : output_template.c_str();
  const int case_rule = flags & FLAG_CASE_RULE;
  const bool want_output = (flags & FLAG_NO_OUTPUT) == 0;

  if (translated_size(pattern) <= MAX_COMPILED) {
    REGEXP_SPAN spans[10];
    exercise_engine(pattern, subject, icase, spans);
    exercise_operations(pattern, subject, template_arg, case_rule, want_output,
                        icase ? nullptr : spans);
  }
  exercise_globals(regexps, pattern, subject, template_arg, case_rule, want_output);

  // The table helpers keep every record and drop them all.
  std::vector<GLOBAL_REGEXP> copy;
  for (const GLOBAL_REGEXP& r : regexps) {
    global_regexp_add(&copy, r.name, r.expression, r.expression_type, r.exp_delimiter,
                      r.case_sensitive);
  }
  check(copy.size() == regexps.size());
  for (size_t i = 0; i < copy.size(); i++) {
    check(copy[i].name == regexps[i].name && copy[i].expression == regexps[i].expression);
  }
  global_regexp_clear(&copy);
  check(copy.empty());
  return 0;
}
