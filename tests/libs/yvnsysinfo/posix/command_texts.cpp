// Commands of the command-item tests for "/bin/sh".
#include "../command_texts.h"

const char* const BLANK_OUTPUT = "printf ' \\t\\r\\n\\n'";
const char* const TWO_LINES = "printf 'one\\ntwo  \\n'";
const char* const TWO_LINES_TEXT = "one\ntwo";

std::string print_file(const std::string& path) { return "cat '" + path + "'"; }
