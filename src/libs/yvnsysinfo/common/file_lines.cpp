// Block-wise line reading for the line-searching file items, their time budget, and the literal
// text an expression's matches must contain.
#include "yvnsysinfo/common/file_lines.h"

#include <cstring>

#include "yvncommon/time.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnsysinfo/item_settings.h"

FILE_BUDGET::FILE_BUDGET() : start(time_now()) {}

bool FILE_BUDGET::spent() const { return time_now() - start > item_settings.timeout; }

void line_source_init(LINE_SOURCE* source, int fd, std::string_view encoding) {
  source->fd = fd;
  line_end_bytes(encoding, &source->cr, &source->lf, &source->width);
  source->buffer.clear();
  source->begin = source->end = 0;
  source->at_end = false;
}

size_t narrow_line_length(std::string_view window) {
  const char* p = window.data();
  const void* lf = std::memchr(p, '\n', window.size());
  size_t lf_at =
      lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) : window.size();
  // Only a CR before the first LF can end the line first.
  const void* cr = std::memchr(p, '\r', lf_at);
  if (cr != nullptr) {
    size_t cr_at = static_cast<size_t>(static_cast<const char*>(cr) - p);
    return cr_at + 1 < window.size() && p[cr_at + 1] == '\n' ? cr_at + 2 : cr_at + 1;
  }
  return lf != nullptr ? lf_at + 1 : window.size();
}

int line_source_next(LINE_SOURCE* source, std::string_view* line, const FILE_BUDGET& budget) {
  *line = {};
  // A line is looked for in the next TEXT_LINE_PIECE bytes, so that many are wanted, or the end.
  if (source->end - source->begin < TEXT_LINE_PIECE && !source->at_end) {
    std::vector<char>& buffer = source->buffer;
    if (buffer.empty()) buffer.resize(LINE_SOURCE_BLOCK + TEXT_LINE_PIECE);
    size_t kept = source->end - source->begin;
    std::memmove(buffer.data(), buffer.data() + source->begin, kept);
    source->begin = 0;
    source->end = kept;
    while (source->end < TEXT_LINE_PIECE) {
      int64_t got = file_read(source->fd, buffer.data() + source->end, buffer.size() - source->end);
      if (got < 0) return -1;
      if (got == 0) {
        source->at_end = true;
        break;
      }
      source->end += static_cast<size_t>(got);
      if (source->end < TEXT_LINE_PIECE && budget.spent()) return -1;
    }
  }
  size_t available = source->end - source->begin;
  std::string_view window(source->buffer.data() + source->begin,
                          available < TEXT_LINE_PIECE ? available : TEXT_LINE_PIECE);
  size_t length = source->width == 1
                      ? narrow_line_length(window)
                      : text_line_length(window, source->cr, source->lf, source->width);
  if (length == 0) return 0;
  *line = window.substr(0, length);
  source->begin += length;
  return static_cast<int>(length);
}

namespace {

// Characters with a meaning of their own in an extended expression.
constexpr std::string_view SPECIAL = ".[]()*+?{}|^$\\";

bool is_repetition(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

// Offset just after the bracket expression that starts at `at` ('['), or npos when it does not
// end. A ']' first (after an optional '^') is a member, and "[:", "[." and "[=" open their own
// parts that end at ":]", ".]" and "=]".
size_t skip_bracket(std::string_view p, size_t at) {
  size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size()) {
    if (p[i] == ']') return i + 1;
    if (p[i] == '[' && i + 1 < p.size() &&
        (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
      char close[] = {p[i + 1], ']', '\0'};
      size_t end = p.find(close, i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Offset just after the group that starts at `at` ('('), or npos when it does not close.
size_t skip_group(std::string_view p, size_t at) {
  int depth = 0;
  for (size_t i = at; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skip_bracket(p, i);
      if (i == std::string_view::npos) return i;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string required_literal(std::string_view p) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    char literal;
    if (c == '\\') {
      // Only an escaped special character stands for itself; \w, \b, \1 and the like do not.
      if (i + 1 >= p.size()) return "";
      if (SPECIAL.find(p[i + 1]) == std::string_view::npos) {
        end_run();
        i += 2;
        continue;
      }
      literal = p[i + 1];
      i += 2;
    } else if (c == '|') {
      return "";
    } else if (c == '[' || c == '(') {
      end_run();
      i = c == '[' ? skip_bracket(p, i) : skip_group(p, i);
      if (i == std::string_view::npos) return "";
      continue;
    } else if (c == '{') {
      // An interval repeats what came before, which ended the run already or is taken off below.
      end_run();
      size_t close = p.find('}', i);
      if (close == std::string_view::npos) return "";
      i = close + 1;
      continue;
    } else if (SPECIAL.find(c) != std::string_view::npos) {
      end_run();
      ++i;
      continue;
    } else {
      literal = c;
      ++i;
    }
    if (i < p.size() && is_repetition(p[i])) {
      // "ab*": the b may be absent, "ab+": what follows need not come right after one b. Several
      // operators repeat one another ("b+?" is "(b+)?", "b+{0,1}" likewise), so b is relied on
      // only when every one of them is a "+".
      bool required = true;
      while (i < p.size() && is_repetition(p[i])) {
        if (p[i] == '{') {
          size_t close = p.find('}', i);
          if (close == std::string_view::npos) return "";
          required = false;
          i = close + 1;
        } else {
          if (p[i] != '+') required = false;
          ++i;
        }
      }
      if (required) run += literal;
      end_run();
      continue;
    }
    run += literal;
  }
  end_run();
  return best;
}
