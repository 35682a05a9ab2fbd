// Configuration file reader: line handling, includes, the mandatory check and the entry points
// that end the process on an error.
#include "yvnconf/cfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/utf8.h"
#include "yvnconf/cfg_file.h"
#include "yvnlog/log.h"

namespace {

constexpr std::string_view CFG_SIZE_SUFFIXES = "KMGT";

std::string_view trim_left(std::string_view text, std::string_view set) {
  size_t start = text.find_first_not_of(set);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trim_right(std::string_view text, std::string_view set) {
  size_t end = text.find_last_not_of(set);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// A number with an optional K, M, G or T. The suffix multiplies without an overflow check, so a
// product past 64 bits is refused here rather than stored wrapped.
int parse_config_number(std::string_view value, uint64_t* out) {
  if (SUCCEED != parse_uint_suffixed(value, CFG_SIZE_SUFFIXES, out)) return FAIL;

  size_t suffix = value.empty() ? std::string_view::npos : CFG_SIZE_SUFFIXES.find(value.back());
  if (suffix == std::string_view::npos) return SUCCEED;

  std::string_view digits = value.substr(0, value.size() - 1);
  uint64_t base = 0;
  if (SUCCEED != parse_uint_range(digits, digits.size(), &base, sizeof(base), 0,
                                  std::numeric_limits<uint64_t>::max())) {
    return FAIL;
  }
  unsigned shift = 10 * static_cast<unsigned>(suffix + 1);
  return base > (std::numeric_limits<uint64_t>::max() >> shift) ? FAIL : SUCCEED;
}

int number_in_range(const CFG_PARAMETER& row, uint64_t value) {
  if (value < row.min) return FAIL;
  if (row.max != 0 && value > row.max) return FAIL;
  return SUCCEED;
}

// True when the row's destination is of the kind its type stores into, and present.
bool destination_fits(const CFG_PARAMETER& row) {
  switch (row.type) {
    case CFG_TYPE_INT:
      return std::holds_alternative<int*>(row.variable) && std::get<int*>(row.variable);
    case CFG_TYPE_UINT64:
      return std::holds_alternative<uint64_t*>(row.variable) && std::get<uint64_t*>(row.variable);
    case CFG_TYPE_STRING:
    case CFG_TYPE_STRING_LIST:
      return std::holds_alternative<std::optional<std::string>*>(row.variable) &&
             std::get<std::optional<std::string>*>(row.variable);
    case CFG_TYPE_MULTISTRING:
      return std::holds_alternative<std::vector<std::string>*>(row.variable) &&
             std::get<std::vector<std::string>*>(row.variable);
    default:
      return false;
  }
}

// Stores one value through a row whose destination fits. FAIL when a number is unreadable or
// out of range.
int store_value(const CFG_PARAMETER& row, const std::string& value) {
  uint64_t number = 0;
  switch (row.type) {
    case CFG_TYPE_INT:
      // The destination is a signed 32-bit integer: a larger number cannot be kept as written.
      if (SUCCEED != parse_config_number(value, &number) ||
          SUCCEED != number_in_range(row, number) ||
          number > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        return FAIL;
      }
      *std::get<int*>(row.variable) = static_cast<int>(number);
      return SUCCEED;
    case CFG_TYPE_UINT64:
      if (SUCCEED != parse_config_number(value, &number) ||
          SUCCEED != number_in_range(row, number)) {
        return FAIL;
      }
      *std::get<uint64_t*>(row.variable) = number;
      return SUCCEED;
    case CFG_TYPE_STRING_LIST: {
      std::string list = value;
      trim_list_spaces(list, ',');
      *std::get<std::optional<std::string>*>(row.variable) = std::move(list);
      return SUCCEED;
    }
    case CFG_TYPE_STRING:
      *std::get<std::optional<std::string>*>(row.variable) = value;
      return SUCCEED;
    default:
      std::get<std::vector<std::string>*>(row.variable)->push_back(value);
      return SUCCEED;
  }
}

}  // namespace

int parse_config_line(std::string_view line, int line_number, const char* filename,
                      std::span<const CFG_PARAMETER> table, int strict, std::string* text) {
  text->clear();
  line = trim_right(trim_left(line, " \t"), " \t\r\n");
  if (line.empty() || line.front() == '#') return CFG_LINE_DONE;

  const std::string whole(line);
  // A NUL byte is no text at all (a file saved as UTF-16, say); letting it through would cut the
  // value short wherever it is used as a C string.
  if (line.find('\0') != std::string_view::npos || SUCCEED != is_valid_utf8(line)) {
    *text = yvn_format("non-UTF-8 character at line %d (%s) in config file [%s]", line_number,
                       whole.c_str(), filename);
    return CFG_LINE_ERROR;
  }

  size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    *text = yvn_format(
        "invalid entry [%s] (not following \"parameter=value\" notation) in config file [%s], "
        "line %d",
        whole.c_str(), filename, line_number);
    return CFG_LINE_ERROR;
  }

  const std::string name(trim_right(line.substr(0, equals), " \t\r\n"));
  const std::string value(trim_left(line.substr(equals + 1), " \t"));
  yvn_log(LOG_LEVEL_DEBUG, "cfg: para: [%s] val [%s]", name.c_str(), value.c_str());

  if (name == "Include") {
    *text = value;
    return CFG_LINE_INCLUDE;
  }

  bool matched = false;
  // Every row of that name takes the value, not only the first.
  for (const CFG_PARAMETER& row : table) {
    if (row.name == nullptr || name != row.name) continue;
    matched = true;
    if (!destination_fits(row)) {
      *text = yvn_format(
          "cannot store parameter [%s] of config file [%s], line %d: its table row has no "
          "destination of type %d",
          name.c_str(), filename, line_number, row.type);
      return CFG_LINE_ERROR;
    }
    yvn_log(LOG_LEVEL_DEBUG, "accepted configuration parameter: '%s' = '%s'", name.c_str(),
            value.c_str());
    if (SUCCEED != store_value(row, value)) {
      *text = yvn_format("wrong value of [%s] in config file [%s], line %d", name.c_str(), filename,
                         line_number);
      return CFG_LINE_ERROR;
    }
  }

  if (!matched && strict != 0) {
    *text = yvn_format("unknown parameter [%s] in config file [%s], line %d", name.c_str(),
                       filename, line_number);
    return CFG_LINE_ERROR;
  }
  return CFG_LINE_DONE;
}

namespace {

// Reads the next piece of a line: up to and including its line feed, at most
// CFG_LINE_PIECE_SIZE bytes. False at the end of the file.
bool read_config_piece(FILE* file, std::string* piece) {
  piece->clear();
  while (piece->size() < CFG_LINE_PIECE_SIZE) {
    int c = getc(file);
    if (c == EOF) break;
    piece->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece->empty();
}

}  // namespace

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The name of the row that a good "parameter=value" line set, for the origins of a check.
std::string parameter_name(std::string_view line) {
  line = trim_left(line, " \t");
  return std::string(trim_right(line.substr(0, line.find('=')), " \t\r\n"));
}

// Records a problem once: a file included twice, or nested into itself, would repeat it.
void add_problem(CFG_CHECK* check, const char* file, int line, std::string message) {
  for (const CFG_PROBLEM& known : check->problems) {
    if (known.line == line && known.file == file && known.message == message) return;
  }
  check->problems.push_back({file, line, std::move(message)});
}

// The reader behind load_config_level and check_config_file. Without `check` it stops at the
// first error (its message in *error); with one it records every error and reads on.
int read_config_level(const char* filename, std::span<const CFG_PARAMETER> table, int level,
                      int optional, int strict, std::string* error, CFG_CHECK* check) {
  if (level + 1 > CFG_MAX_INCLUDE_LEVEL) {
    *error = yvn_format("Recursion detected! Skipped processing of '%s'.",
                        filename != nullptr ? filename : "");
    return FAIL;
  }

  CFG_FILE file = filename != nullptr ? open_config_file(filename) : CFG_FILE();
  if (!file) {
    int open_errno = filename != nullptr ? errno : EINVAL;
    if (optional != 0) return SUCCEED;
    if (filename == nullptr) filename = "";
    *error = yvn_format("cannot open config file [%s]: %s", filename, errno_text(open_errno));
    return FAIL;
  }

  int result = SUCCEED;
  std::string piece;
  std::string text;
  for (int line_number = 1; read_config_piece(file.get(), &piece); line_number++) {
    // Editors that mark a file as UTF-8 write the mark first; it is no part of the text.
    std::string_view line = piece;
    if (line_number == 1 && line.starts_with(UTF8_BOM)) line.remove_prefix(UTF8_BOM.size());

    switch (parse_config_line(line, line_number, filename, table, strict, &text)) {
      case CFG_LINE_ERROR:
        if (check == nullptr) {
          *error = std::move(text);
          return FAIL;
        }
        add_problem(check, filename, line_number, std::move(text));
        result = FAIL;
        break;
      case CFG_LINE_INCLUDE: {
        std::string include_error;
        if (SUCCEED ==
            read_config_level(text.c_str(), table, level + 1, 0, strict, &include_error, check)) {
          break;
        }
        if (check == nullptr) {
          *error = std::move(include_error);
          return FAIL;
        }
        // An include that cannot be read is reported at the line that names it.
        if (!include_error.empty()) {
          add_problem(check, filename, line_number,
                      yvn_format("%s (Include in config file [%s], line %d)", include_error.c_str(),
                                 filename, line_number));
        }
        result = FAIL;
        break;
      }
      default:
        if (check != nullptr) {
          const std::string name = parameter_name(line);
          if (!name.empty() && trim_left(line, " \t").front() != '#') {
            check->origins.push_back({name, filename, line_number});
          }
        }
        break;
    }
  }

  // A failed read is not the end of the file: the lines after it would be lost unnoticed.
  if (ferror(file.get())) {
    *error = yvn_format("cannot read config file [%s]: %s", filename, errno_text(errno));
    if (check != nullptr) add_problem(check, filename, 0, *error);
    return FAIL;
  }
  // Problems below this level are recorded already; the caller has nothing more to add.
  if (result != SUCCEED) error->clear();
  return result;
}

}  // namespace

int load_config_level(const char* filename, std::span<const CFG_PARAMETER> table, int level,
                      int optional, int strict, std::string* error) {
  return read_config_level(filename, table, level, optional, strict, error, nullptr);
}

int check_config_file(const char* filename, std::span<const CFG_PARAMETER> table,
                      CFG_CHECK* check) {
  std::string error;
  const char* name = filename != nullptr ? filename : "";
  int result = read_config_level(filename, table, 0, 0, 1, &error, check);
  if (result != SUCCEED && !error.empty()) add_problem(check, name, 0, error);
  if (SUCCEED != check_mandatory_parameters(filename, table, &error)) {
    add_problem(check, name, 0, error);
    result = FAIL;
  }
  return result;
}

namespace {

// Numbers count as missing while 0, strings while none; other types are not tested.
bool parameter_missing(const CFG_PARAMETER& row) {
  if (!destination_fits(row)) return false;
  switch (row.type) {
    case CFG_TYPE_INT:
      return *std::get<int*>(row.variable) == 0;
    case CFG_TYPE_STRING:
    case CFG_TYPE_STRING_LIST:
      return !std::get<std::optional<std::string>*>(row.variable)->has_value();
    default:
      return false;
  }
}

}  // namespace

int check_mandatory_parameters(const char* filename, std::span<const CFG_PARAMETER> table,
                               std::string* error) {
  for (const CFG_PARAMETER& row : table) {
    if (row.name == nullptr || row.mandatory != 1 || !parameter_missing(row)) continue;
    *error = yvn_format("missing mandatory parameter [%s] in config file [%s]", row.name,
                        filename != nullptr ? filename : "");
    return FAIL;
  }
  return SUCCEED;
}

int load_config_file(const char* filename, std::span<const CFG_PARAMETER> table, int optional,
                     int strict, std::string* error) {
  if (filename != nullptr &&
      SUCCEED != load_config_level(filename, table, 0, optional, strict, error)) {
    return FAIL;
  }
  return check_mandatory_parameters(filename, table, error);
}

namespace {

[[noreturn]] void exit_on_config_error(const std::string& message) {
  yvn_error("%s", message.c_str());
  exit(EXIT_FAILURE);
}

}  // namespace

int parse_config_level(const char* filename, std::span<const CFG_PARAMETER> table, int level,
                       int optional, int strict) {
  std::string error;
  if (level + 1 > CFG_MAX_INCLUDE_LEVEL) {
    yvn_error("Recursion detected! Skipped processing of '%s'.",
              filename != nullptr ? filename : "");
    return FAIL;
  }
  if (SUCCEED != load_config_level(filename, table, level, optional, strict, &error)) {
    exit_on_config_error(error);
  }
  return SUCCEED;
}

int parse_config_file(const char* filename, std::span<const CFG_PARAMETER> table, int optional,
                      int strict) {
  std::string error;
  if (SUCCEED != load_config_file(filename, table, optional, strict, &error)) {
    exit_on_config_error(error);
  }
  return SUCCEED;
}
