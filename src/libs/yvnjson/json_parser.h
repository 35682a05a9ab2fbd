// JSON validator: checks that a text holds one JSON object and tells why when it does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Returns the length of the JSON object at the start of `text`, blanks before it included, or 0
// when the text is not one JSON object followed only by blanks. The text ends at the end of the
// view or at its first NUL byte, whichever comes first. On failure, when `error` is given, it
// receives the reason ("<reason> at: '<rest of text>'" or the reason alone). Nesting depth is
// limited only by the text's length: the check keeps its own stack, not the call stack.
size_t json_validate(std::string_view text, std::string* error);
