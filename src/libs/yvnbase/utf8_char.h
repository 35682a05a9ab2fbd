// Single UTF-8 characters: lead bytes, decoding and encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Size of the character a lead byte announces: 1, 2, 3 or 4; 0 when the byte cannot lead.
size_t utf8_lead_size(unsigned char c);
inline bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
// Decodes the well-formed character at text[at] into *code and returns its size in bytes; 0 (and
// *code untouched) when the bytes there are not one (overlong forms, surrogates and code points
// above U+10FFFF are not).
size_t decode_utf8_char(std::string_view text, size_t at, char32_t* code);
// Where no well-formed character starts at text[at]: the length of the maximal ill-formed subpart
// there (at least 1), the longest start of a well-formed sequence, which the Unicode Standard's
// recommended practice replaces with one U+FFFD ("e2 82" is one subpart, "ed a0 80" three).
size_t utf8_ill_formed_length(std::string_view text, size_t at);
// The character at text[at] into *code, or U+FFFD for the maximal ill-formed subpart there;
// returns the bytes taken (0 only at the end of the text).
size_t decode_utf8_or_replacement(std::string_view text, size_t at, char32_t* code);
// Calls emit(code) for each character of the text in order, and with U+FFFD for each maximal
// ill-formed subpart: the one rule by which the agent decodes UTF-8 it did not check.
template <typename EMIT>
void decode_utf8_each(std::string_view text, EMIT emit) {
  for (size_t at = 0; at < text.size();) {
    char32_t code;
    at += decode_utf8_or_replacement(text, at, &code);
    emit(code);
  }
}
// Appends the UTF-8 form of `code`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append_utf8_char(std::string& out, char32_t code);
