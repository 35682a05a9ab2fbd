// UTF-16 conversions at the event log interfaces (unpaired surrogates become U+FFFD, as the
// system's converter does), and the trimming of formatted messages.
#include "yelvan_agent/eventlog/eventlog_text.h"

#include "yelvan_agent/eventlog/eventlog_api.h"
#include "yvnbase/utf8_char.h"

// Converts text between UTF-16 and UTF-8 one code point at a time, putting U+FFFD where the input
// cannot be decoded, and cuts line ends and spaces off a message in place.
std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; the extra increment skips the low half
      // just used.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      i++;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    append_utf8_char(out, code);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const size_t size = decode_utf8_char(text, at, &code);
    if (size == 0) {
      // Moving on by one byte keeps the loop from standing still on undecodable input.
      code = 0xFFFD;
      at++;
    } else {
      at += size;
    }
    if (code >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

void strip_message_end(std::string& message) {
  const size_t end = message.find_last_not_of("\r\n ");
  // A message of nothing but these characters finds no position and is erased from 0, so it
  // becomes empty.
  message.erase(end == std::string::npos ? 0 : end + 1);
}
