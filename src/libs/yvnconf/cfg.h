// Configuration file reader: "parameter=value" lines checked against a caller's table of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

constexpr int CFG_TYPE_INT = 0;
constexpr int CFG_TYPE_STRING = 1;
constexpr int CFG_TYPE_MULTISTRING = 2;
constexpr int CFG_TYPE_UINT64 = 3;
constexpr int CFG_TYPE_STRING_LIST = 4;

// Include level that is refused: the main file is level 0, so includes nest 9 levels below it.
constexpr int CFG_MAX_INCLUDE_LEVEL = 10;
// Bytes taken by one read; a longer line continues as the next line.
constexpr size_t CFG_LINE_PIECE_SIZE = 2047;

// Where a row stores its value. The alternative must fit the row's type:
// CFG_TYPE_INT int*, CFG_TYPE_UINT64 uint64_t*, CFG_TYPE_STRING and CFG_TYPE_STRING_LIST
// std::optional<std::string>* (std::nullopt: not given), CFG_TYPE_MULTISTRING
// std::vector<std::string>* (every line appends).
using CFG_VARIABLE =
    std::variant<int*, std::optional<std::string>*, std::vector<std::string>*, uint64_t*>;

// Rows are written with designated initializers; the fields left out are 0.
struct CFG_PARAMETER {
  const char* name;  // matched byte for byte
  CFG_VARIABLE variable;
  int type;
  int mandatory = 0;  // 1: parse_config_file refuses a file set that leaves it unset
  uint64_t min = 0;   // numeric types only
  uint64_t max = 0;   // numeric types only; 0 means no upper bound
};

// What parse_config_line made of one line.
constexpr int CFG_LINE_ERROR = -1;   // *text holds the message
constexpr int CFG_LINE_DONE = 0;     // skipped, stored or (not strict) ignored
constexpr int CFG_LINE_INCLUDE = 1;  // *text holds the name of the file to read at this point

// Handles one line as read from `filename` (used only in messages) at `line_number`: trims it,
// skips blanks and comments, checks UTF-8 and the "parameter=value" form, and stores the value in
// every row named by it. Writes the debug records of the values seen; never ends the process.
int parse_config_line(std::string_view line, int line_number, const char* filename,
                      std::span<const CFG_PARAMETER> table, int strict, std::string* text);

// Reads `filename` (UTF-8 path) and every file it includes; a UTF-8 byte-order mark at the start of
// a file is no part of its first line. `optional` 1: a main file that cannot
// be opened is no error (included files always must open); `strict` 1: a name missing from the
// table is an error. Returns SUCCEED, or FAIL with the message in *error; never ends the process.
int load_config_level(const char* filename, std::span<const CFG_PARAMETER> table, int level,
                      int optional, int strict, std::string* error);

// SUCCEED when every mandatory row holds a value, else FAIL with the message in *error.
int check_mandatory_parameters(const char* filename, std::span<const CFG_PARAMETER> table,
                               std::string* error);

// What a check of a configuration found: every problem, each with its message (which names the
// file and, where there is one, the line), and where every accepted parameter line was read, so
// that checks of the values can point at their lines.
struct CFG_PROBLEM {
  std::string file;
  int line = 0;  // 0: the file as a whole
  std::string message;
};
struct CFG_ORIGIN {
  std::string name;  // the parameter as the table names it
  std::string file;
  int line = 0;
};
struct CFG_CHECK {
  std::vector<CFG_PROBLEM> problems;
  std::vector<CFG_ORIGIN> origins;  // in reading order, includes in place
};

// Reads `filename` and every file it includes like load_config_file (the file required, names
// missing from the table refused), but goes on past every bad line and every include that cannot
// be read, so that all the problems of the file set are found in one run. Stores what the good
// lines say. SUCCEED when nothing was wrong, else FAIL; never ends the process.
int check_config_file(const char* filename, std::span<const CFG_PARAMETER> table, CFG_CHECK* check);

// load_config_level at level 0 (skipped when `filename` is null), then the mandatory check.
// Returns SUCCEED or FAIL with the message in *error; never ends the process.
int load_config_file(const char* filename, std::span<const CFG_PARAMETER> table, int optional,
                     int strict, std::string* error);

// The reader behind parse_config_file. Returns SUCCEED, or FAIL after writing the recursion
// message when `level` is already the deepest; any other error is written to standard error and
// ends the process with exit status 1.
int parse_config_level(const char* filename, std::span<const CFG_PARAMETER> table, int level,
                       int optional, int strict);

// Reads the configuration (`filename` null: nothing to read) and checks the mandatory rows.
// Returns SUCCEED; every error is written to standard error and ends the process with status 1.
int parse_config_file(const char* filename, std::span<const CFG_PARAMETER> table, int optional,
                      int strict);
