// UTF-8 checks, measurements, and decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// SUCCEED for well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
int is_valid_utf8(std::string_view text);
// Decodes the well-formed character at text[at] into *code and returns its size in bytes; 0 (and
// *code untouched) when the bytes there are not one, as is_valid_utf8 judges them.
size_t decode_utf8_char(std::string_view text, size_t at, char32_t* code);
// Where no well-formed character starts at text[at]: the length of the maximal ill-formed subpart
// there (at least 1), the longest start of a well-formed sequence, which the Unicode Standard's
// recommended practice replaces with one U+FFFD ("e2 82" is one subpart, "ed a0 80" three).
size_t utf8_ill_formed_length(std::string_view text, size_t at);
// The character at text[at] into *code, or U+FFFD for the maximal ill-formed subpart there;
// returns the bytes taken (0 only at the end of the text).
size_t decode_utf8_or_replacement(std::string_view text, size_t at, char32_t* code);
// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_replace_ill_formed(std::string_view text);
// Number of characters: the bytes that are not continuation bytes.
size_t utf8_length(std::string_view text);
// Size of the character the lead byte at `text` announces: 1, 2, 3 or 4; 0 when it cannot lead.
size_t utf8_char_size(const char* text);
// Bytes taken by at most the first n whole characters; stops before a character that is
// incomplete or cannot lead.
size_t utf8_prefix_bytes(std::string_view text, size_t n);
// Appends the UTF-8 form of `code`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append_utf8_char(std::string& out, char32_t code);
