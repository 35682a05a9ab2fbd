// Process-level platform facilities on POSIX: the arguments are already UTF-8 bytes.
#include "yelvan_agent/platform_process.h"

void prepare_process() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
