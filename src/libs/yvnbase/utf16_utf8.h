// UTF-16 text to and from UTF-8, the same on every platform (the event log's texts, UTF-16 files).
#pragma once

#include <string>
#include <string_view>

// Surrogate pairs combine; a surrogate that is not part of a pair becomes one U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Each maximal ill-formed subpart of the UTF-8 text becomes one U+FFFD (utf8_ill_formed_length),
// as in every other UTF-8 decoding of the agent; code points above U+FFFF become pairs.
std::u16string utf8_to_utf16(std::string_view text);
