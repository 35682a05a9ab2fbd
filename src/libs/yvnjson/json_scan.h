// Byte scans shared by the JSON validator and reader: runs of plain string bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether the byte ends a run of plain string bytes: a quote, a backslash or a control
// character (NUL included, so scans of NUL-terminated text stop at its end).
constexpr bool json_string_stop(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The length of the run of plain string bytes at `p`, at most `n`. Strings are most of a JSON
// text, so eight bytes are tested at a time.
inline size_t json_plain_run(const char* p, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = ones * 0x80;
    for (; n - i >= 8; i += 8) {
      uint64_t v;
      memcpy(&v, p + i, sizeof(v));
      // Bytes below 0x20, equal to '"' or equal to '\\'. Only the lowest flagged byte is exact,
      // which is the one needed.
      const uint64_t quote = v ^ (ones * '"');
      const uint64_t backslash = v ^ (ones * '\\');
      const uint64_t hit = (((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) |
                            ((backslash - ones) & ~backslash)) &
                           highs;
      if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
    }
  }
  while (i < n && !json_string_stop(p[i])) i++;
  return i;
}

// As json_plain_run, for NUL-terminated text of unknown length.
inline const char* json_plain_end(const char* p) {
  for (;; p += 4) {
    if (json_string_stop(p[0])) return p;
    if (json_string_stop(p[1])) return p + 1;
    if (json_string_stop(p[2])) return p + 2;
    if (json_string_stop(p[3])) return p + 3;
  }
}
