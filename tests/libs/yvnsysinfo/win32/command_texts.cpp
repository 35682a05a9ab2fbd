// Commands of the command-item tests for "cmd".
#include "../command_texts.h"

const char* const BLANK_OUTPUT = "echo.& echo.";
const char* const TWO_LINES = "echo one& echo two  ";
const char* const TWO_LINES_TEXT = "one\r\ntwo";

std::string print_file(const std::string& path) { return "type \"" + path + "\""; }
