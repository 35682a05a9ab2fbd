// UTF-8 checks and measurements; single characters come from yvnbase/utf8_char.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "yvnbase/utf8_char.h"

// SUCCEED for well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
int is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_replace_ill_formed(std::string_view text);
// Number of characters: the bytes that are not continuation bytes.
size_t utf8_length(std::string_view text);
// Size of the character the lead byte at `text` announces: 1, 2, 3 or 4; 0 when it cannot lead.
size_t utf8_char_size(const char* text);
// Bytes taken by at most the first n whole characters; stops before a character that is
// incomplete or cannot lead.
size_t utf8_prefix_bytes(std::string_view text, size_t n);
