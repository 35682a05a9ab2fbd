// Fuzzer of the configuration line parser: arbitrary bytes cut into lines as the file reader
// cuts them, against a table with a row of every type.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yvnconf/cfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks strict or lenient handling of unknown names.
  const int strict = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int number = 0;
  uint64_t wide_number = 0;
  std::optional<std::string> text;
  std::optional<std::string> list;
  std::vector<std::string> lines;
  const CFG_PARAMETER table[] = {
      {"Timeout", &number, CFG_TYPE_INT, 1, 1, 30},
      {"Size", &number, CFG_TYPE_INT, 0, 0, 0},
      {"Wide", &wide_number, CFG_TYPE_UINT64, 0, 2, 0},
      {"Hostname", &text, CFG_TYPE_STRING, 1, 0, 0},
      {"Server", &list, CFG_TYPE_STRING_LIST, 0, 0, 0},
      {"UserParameter", &lines, CFG_TYPE_MULTISTRING, 0, 0, 0},
      {"UserParameter", &list, CFG_TYPE_STRING, 0, 0, 0},
  };

  std::string message;
  int line_number = 0;
  while (!input.empty()) {
    size_t end = input.find('\n');
    end = end == std::string_view::npos ? input.size() : end + 1;
    if (end > CFG_LINE_PIECE_SIZE) end = CFG_LINE_PIECE_SIZE;
    // Includes are not followed: the input names no files of its own.
    int rc = parse_config_line(input.substr(0, end), ++line_number, "fuzz.conf", table, strict,
                               &message);
    if (rc == CFG_LINE_ERROR) break;
    input.remove_prefix(end);
  }
  check_mandatory_parameters("fuzz.conf", table, &message);
  return 0;
}
