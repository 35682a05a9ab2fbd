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
      {.name = "Timeout",
       .variable = &number,
       .type = CFG_TYPE_INT,
       .mandatory = 1,
       .min = 1,
       .max = 30},
      {.name = "Size", .variable = &number, .type = CFG_TYPE_INT, .min = 0, .max = 0},
      {.name = "Wide", .variable = &wide_number, .type = CFG_TYPE_UINT64, .min = 2, .max = 0},
      {.name = "Hostname", .variable = &text, .type = CFG_TYPE_STRING, .mandatory = 1},
      {.name = "Server", .variable = &list, .type = CFG_TYPE_STRING_LIST},
      {.name = "UserParameter", .variable = &lines, .type = CFG_TYPE_MULTISTRING},
      {.name = "UserParameter", .variable = &list, .type = CFG_TYPE_STRING},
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
