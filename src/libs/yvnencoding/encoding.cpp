// Encoding table and look-ups, conversion to UTF-8 (UTF-16 and UTF-32 here, other code pages by
// the system), line ends and the line readers.
#include "yvnencoding/encoding.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "yvnbase/utf16_utf8.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/utf8.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnlog/log.h"

namespace {

// Code pages with the names the file and log items accept; "ISO-2022-JP" and "EUC-JP" appear
// twice and the first row is the one found by name.
// clang-format off
constexpr ENCODING_ROW kEncodings[] = {
    {0, "ANSI"}, {37, "IBM037"}, {437, "IBM437"}, {500, "IBM500"}, {708, "ASMO-708"},
    {709, nullptr}, {710, nullptr}, {720, "DOS-720"}, {737, "IBM737"}, {775, "IBM775"},
    {850, "IBM850"}, {852, "IBM852"}, {855, "IBM855"}, {857, "IBM857"}, {858, "IBM00858"},
    {860, "IBM860"}, {861, "IBM861"}, {862, "DOS-862"}, {863, "IBM863"}, {864, "IBM864"},
    {865, "IBM865"}, {866, "CP866"}, {869, "IBM869"}, {870, "IBM870"}, {874, "WINDOWS-874"},
    {875, "CP875"}, {932, "SHIFT_JIS"}, {936, "GB2312"}, {949, "KS_C_5601-1987"}, {950, "BIG5"},
    {1026, "IBM1026"}, {1047, "IBM01047"}, {1140, "IBM01140"}, {1141, "IBM01141"},
    {1142, "IBM01142"}, {1143, "IBM01143"}, {1144, "IBM01144"}, {1145, "IBM01145"},
    {1146, "IBM01146"}, {1147, "IBM01147"}, {1148, "IBM01148"}, {1149, "IBM01149"},
    {1200, "UTF-16"}, {1201, "UNICODEFFFE"}, {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"},
    {1252, "WINDOWS-1252"}, {1253, "WINDOWS-1253"}, {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"}, {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"}, {1361, "JOHAB"}, {10000, "MACINTOSH"}, {10001, "X-MAC-JAPANESE"},
    {10002, "X-MAC-CHINESETRAD"}, {10003, "X-MAC-KOREAN"}, {10004, "X-MAC-ARABIC"},
    {10005, "X-MAC-HEBREW"}, {10006, "X-MAC-GREEK"}, {10007, "X-MAC-CYRILLIC"},
    {10008, "X-MAC-CHINESESIMP"}, {10010, "X-MAC-ROMANIAN"}, {10017, "X-MAC-UKRAINIAN"},
    {10021, "X-MAC-THAI"}, {10029, "X-MAC-CE"}, {10079, "X-MAC-ICELANDIC"},
    {10081, "X-MAC-TURKISH"}, {10082, "X-MAC-CROATIAN"}, {12000, "UTF-32"}, {12001, "UTF-32BE"},
    {20000, "X-CHINESE_CNS"}, {20001, "X-CP20001"}, {20002, "X_CHINESE-ETEN"},
    {20003, "X-CP20003"}, {20004, "X-CP20004"}, {20005, "X-CP20005"}, {20105, "X-IA5"},
    {20106, "X-IA5-GERMAN"}, {20107, "X-IA5-SWEDISH"}, {20108, "X-IA5-NORWEGIAN"},
    {20127, "US-ASCII"}, {20261, "X-CP20261"}, {20269, "X-CP20269"}, {20273, "IBM273"},
    {20277, "IBM277"}, {20278, "IBM278"}, {20280, "IBM280"}, {20284, "IBM284"}, {20285, "IBM285"},
    {20290, "IBM290"}, {20297, "IBM297"}, {20420, "IBM420"}, {20423, "IBM423"}, {20424, "IBM424"},
    {20833, "X-EBCDIC-KOREANEXTENDED"}, {20838, "IBM-THAI"}, {20866, "KOI8-R"}, {20871, "IBM871"},
    {20880, "IBM880"}, {20905, "IBM905"}, {20924, "IBM00924"}, {20932, "EUC-JP"},
    {20936, "X-CP20936"}, {20949, "X-CP20949"}, {21025, "CP1025"}, {21027, nullptr},
    {21866, "KOI8-U"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {29001, "X-EUROPA"}, {38598, "ISO-8859-8-I"}, {50220, "ISO-2022-JP"}, {50221, "CSISO2022JP"},
    {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {50227, "X-CP50227"}, {50229, nullptr},
    {50930, nullptr}, {50931, nullptr}, {50933, nullptr}, {50935, nullptr}, {50936, nullptr},
    {50937, nullptr}, {50939, nullptr}, {51932, "EUC-JP"}, {51936, "EUC-CN"}, {51949, "EUC-KR"},
    {51950, nullptr}, {52936, "HZ-GB-2312"}, {54936, "GB18030"}, {57002, "X-ISCII-DE"},
    {57003, "X-ISCII-BE"}, {57004, "X-ISCII-TA"}, {57005, "X-ISCII-TE"}, {57006, "X-ISCII-AS"},
    {57007, "X-ISCII-OR"}, {57008, "X-ISCII-KA"}, {57009, "X-ISCII-MA"}, {57010, "X-ISCII-GU"},
    {57011, "X-ISCII-PA"}, {65000, "UTF-7"}, {65001, "UTF-8"},
};

}  // namespace
// clang-format on
static_assert(std::size(kEncodings) == 153);

// The span views the constant table itself, so it stays valid for the whole run. Rows without a
// name are in it too, so a caller must test name for null before using it.
std::span<const ENCODING_ROW> encoding_table() { return kEncodings; }

namespace {

// A code page number written the way the table's numbers are printed: decimal digits, no sign
// and no leading zero.
bool parse_codepage_number(std::string_view text, uint32_t* number) {
  // A lone "0" passes and stands for the row of code page 0, while "0932" is refused.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  return parse_uint_range(text, text.size(), number, sizeof(*number), 0, UINT32_MAX) == SUCCEED;
}

}  // namespace

// Names are compared first, byte for byte, and the number form is tried only when no name fits. On
// FAIL *codepage is left untouched. An empty encoding gives 0, the same as "ANSI".
int find_codepage(std::string_view encoding, uint32_t* codepage) {
  if (encoding.empty()) {
    *codepage = 0;
    return SUCCEED;
  }
  for (const ENCODING_ROW& row : kEncodings) {
    if (row.name != nullptr && encoding == row.name) {
      *codepage = row.codepage;
      return SUCCEED;
    }
  }
  // Read once rather than printing every row's number for each look-up: the file items look up
  // the encoding for every line they convert.
  std::string_view digits = encoding;
  // "cp1252" and "1252" both reach the row 1252. The prefix is taken off in lower case only, so
  // "CP1252" fails, while "CP866" was already found as a name above. A bare "cp" leaves no digits
  // and is refused.
  if (digits.starts_with("cp")) digits.remove_prefix(2);
  uint32_t number = 0;
  if (!parse_codepage_number(digits, &number)) return FAIL;
  // A well-formed number must still have a row, so "65002" fails. This is also the way to reach
  // rows without a name, such as 709.
  for (const ENCODING_ROW& row : kEncodings) {
    if (row.codepage == number) {
      *codepage = row.codepage;
      return SUCCEED;
    }
  }
  return FAIL;
}

namespace {

// Builds the value from the most significant byte down. The little-endian bytes 41 00 are read as
// index 1, then index 0, giving 0x0041. The caller must make sure that at + width does not pass
// the end of bytes.
uint32_t code_unit(std::string_view bytes, size_t at, size_t width, bool big_endian) {
  uint32_t unit = 0;
  for (size_t i = 0; i < width; i++) {
    // Without the cast to unsigned char, a byte of 0x80 or above could be sign-extended where char
    // is signed and fill the upper bits of the unit with ones.
    auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? i : width - 1 - i)]);
    unit = (unit << 8) | byte;
  }
  return unit;
}

// UTF-16 code units of either byte order (an odd last byte is no unit), decoded as every UTF-16
// text of the agent is.
std::string utf16_bytes_to_utf8(std::string_view bytes, bool big_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++) {
    units[i] = static_cast<char16_t>(code_unit(bytes, i * 2, 2, big_endian));
  }
  return utf16_to_utf8(units);
}

std::string utf32_to_utf8(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  // An incomplete unit at the end is dropped: 10 bytes give two characters and the last 2 bytes
  // are ignored.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    append_utf8_char(out, code_unit(bytes, i, 4, big_endian));
  }
  return out;
}

// The other names of UTF-16 and UTF-32 that the line-end table knows ("UTF-16LE", "UNICODE",
// "UTF-16BE", "UTF32", ...): their records are split by width, so they are converted too.
bool wide_codepage(std::string_view encoding, uint32_t* codepage) {
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(encoding, &cr, &lf, &width);
  // Width 1 is what line_end_bytes reports for a name it does not know, so it means "not a wide
  // encoding" here.
  if (width == 1) return false;
  // The carriage return shows the byte order: it is stored as 00 0D in big-endian UTF-16 and as 0D
  // 00 in little-endian, and UTF-32 differs in the same way.
  const bool big_endian = cr.front() == '\0';
  if (width == 2) {
    *codepage = big_endian ? 1201 : 1200;
  } else {
    *codepage = big_endian ? 12001 : 12000;
  }
  return true;
}

}  // namespace

// An empty or unknown encoding means no conversion: the bytes come back as they are, up to the
// first zero byte. Otherwise the exact table look-up goes first and the looser wide names are
// tried only if it fails, so "utf-16le" still ends up as 1200.
std::string convert_to_utf8(std::string_view bytes, std::string_view encoding) {
  uint32_t codepage = 0;
  if (encoding.empty() ||
      (find_codepage(encoding, &codepage) != SUCCEED && !wide_codepage(encoding, &codepage))) {
    return std::string(bytes.substr(0, bytes.find('\0')));
  }
  bool debug = log_level_enabled(LOG_LEVEL_DEBUG) == SUCCEED;
  if (debug) {
    yvn_log(LOG_LEVEL_DEBUG, "convert_to_utf8() in_size:%d encoding:'%s' codepage:%u",
            static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)),
            std::string(encoding).c_str(), codepage);
  }
  std::string utf8;
  switch (codepage) {
    case 1200:
      utf8 = utf16_bytes_to_utf8(bytes, false);
      break;
    case 1201:
      utf8 = utf16_bytes_to_utf8(bytes, true);
      break;
    case 12000:
      utf8 = utf32_to_utf8(bytes, false);
      break;
    case 12001:
      utf8 = utf32_to_utf8(bytes, true);
      break;
    default:
      // A failed conversion yields an empty string, dropping whatever was written before the
      // failure. The caller gets no other sign of it.
      if (!codepage_to_utf8(codepage, bytes, &utf8)) utf8.clear();
  }
  // The text is cut at the first zero character after the conversion, not before: "A" in
  // little-endian UTF-16 is 41 00, so cutting the input bytes would end the text in the middle of
  // its first character.
  size_t end = utf8.find('\0');
  if (end != std::string::npos) utf8.resize(end);
  if (debug) {
    yvn_log(LOG_LEVEL_DEBUG, "convert_to_utf8() utf8_size:%d utf8_string:'%s'",
            static_cast<int>(std::min<size_t>(utf8.size(), INT_MAX)), utf8.c_str());
  }
  return utf8;
}

// Names fill the array from the front and null pointers pad the rest, since the search stops at
// the first null. cr and lf must have the same size, because the size of cr is taken as the
// character width for both.
struct LINE_END_ROW {
  const char* names[6];
  std::string_view cr, lf;
};

namespace {

// The lengths are given explicitly because the literals contain zero bytes; measured as a C
// string, "\0\r" would be empty.
const LINE_END_ROW kLineEnds[] = {
    {{"UNICODE", "UNICODELITTLE", "UTF-16", "UTF-16LE", "UTF16", "UTF16LE"},
     std::string_view("\r\0", 2),
     std::string_view("\n\0", 2)},
    {{"UNICODEBIG", "UNICODEFFFE", "UTF-16BE", "UTF16BE", nullptr, nullptr},
     std::string_view("\0\r", 2),
     std::string_view("\0\n", 2)},
    {{"UTF-32", "UTF-32LE", "UTF32", "UTF32LE", nullptr, nullptr},
     std::string_view("\r\0\0\0", 4),
     std::string_view("\n\0\0\0", 4)},
    {{"UTF-32BE", "UTF32BE", nullptr, nullptr, nullptr, nullptr},
     std::string_view("\0\0\0\r", 4),
     std::string_view("\0\0\0\n", 4)},
};

}  // namespace

// Case is ignored here, unlike in find_codepage. An encoding found in no row, the empty one
// included, gets single-byte line ends. The views point at constants, so a TEXT_LINE_READER can
// keep them.
void line_end_bytes(std::string_view encoding, std::string_view* cr, std::string_view* lf,
                    size_t* width) {
  for (const LINE_END_ROW& row : kLineEnds) {
    for (const char* name : row.names) {
      if (name == nullptr) break;
      std::string_view candidate(name);
      // The sizes must be equal because the comparison covers only the length of the candidate.
      // Otherwise "UTF-16BE" would match "UTF-16" in the first row and get the wrong byte order.
      if (candidate.size() == encoding.size() &&
          strncase_compare(candidate, encoding, candidate.size()) == 0) {
        *cr = row.cr;
        *lf = row.lf;
        *width = row.cr.size();
        return;
      }
    }
  }
  *cr = "\r";
  *lf = "\n";
  *width = 1;
}

// Returns the length of the first line with its line end included. It steps by whole characters:
// in little-endian UTF-16 the bytes 41 0A 00 42 hold 0A 00 at offset 1, but that straddles two
// characters and is no line feed.
size_t text_line_length(std::string_view data, std::string_view cr, std::string_view lf,
                        size_t width) {
  for (size_t at = 0; at + width <= data.size(); at += width) {
    std::string_view character = data.substr(at, width);
    if (character == lf) return at + width;
    if (character == cr) {
      // CR LF counts as one line end, so "a\r\nb" gives 3 and "a\rb" gives 2. The LF must lie
      // within data to be joined to its CR.
      if (at + 2 * width <= data.size() && data.substr(at + width, width) == lf) {
        return at + 2 * width;
      }
      return at + width;
    }
  }
  // With no line end found, the whole characters are the line and a split last one is left out: 7
  // bytes of width 2 give 6. Fewer bytes than one character give 0.
  return data.size() - data.size() % width;
}

// Reads ahead up to size bytes, then moves the file offset back to just behind the line, so fd
// must be seekable. Returns the line's length, 0 at the end of the file or -1 on failure. No
// terminator is written, and the buffer may hold later text behind the returned length.
int read_text_line(int fd, char* buffer, size_t size, std::string_view encoding) {
  int64_t start = file_tell(fd);
  if (start < 0) return -1;
  int64_t got = file_read(fd, buffer, std::min<size_t>(size, INT_MAX));
  if (got <= 0) return static_cast<int>(got);
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(encoding, &cr, &lf, &width);
  size_t length =
      text_line_length(std::string_view(buffer, static_cast<size_t>(got)), cr, lf, width);
  // If the read began at 100 and took 50 bytes of which the line uses 20, the offset is set to 120
  // and the next call starts there.
  if (file_seek(fd, static_cast<uint64_t>(start) + length) < 0) return -1;
  return static_cast<int>(length);
}

int text_line_reader_init(TEXT_LINE_READER* reader, int fd, std::string_view encoding,
                          size_t piece) {
  reader->fd = fd;
  // The upper limit lets read_text_line return a line's length as an int.
  reader->piece = std::clamp<size_t>(piece, 1, INT_MAX);
  line_end_bytes(encoding, &reader->cr, &reader->lf, &reader->width);
  reader->buffer.clear();
  reader->filled = 0;
  reader->mark = FILE_MARK();
  int64_t position = file_tell(fd);
  if (position < 0) return FAIL;
  // Reading starts at the descriptor's current offset. From here on position stays between
  // buffer_offset and buffer_offset + filled, which keeps the unsigned subtractions in refill and
  // read_text_line from wrapping.
  reader->position = reader->buffer_offset = static_cast<uint64_t>(position);
  return SUCCEED;
}

namespace {

// Makes the buffer start at the current line and hold as much of the file as fits.
int refill(TEXT_LINE_READER* reader) {
  // With buffer_offset 1000, position 1300 and 400 bytes filled, skip is 300 and kept is 100. The
  // kept bytes move to the front, buffer_offset becomes 1300 and reading goes on at 1400.
  size_t skip = static_cast<size_t>(reader->position - reader->buffer_offset);
  size_t kept = reader->filled - skip;
  // Four pieces: the front is moved down once per three pieces of lines, not once per line.
  size_t capacity = std::max<size_t>(reader->piece * 4, 4096);
  if (reader->buffer.size() < capacity) reader->buffer.resize(capacity);
  // The two ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(reader->buffer.data(), reader->buffer.data() + skip, kept);
  reader->buffer_offset = reader->position;
  reader->filled = kept;
  // Seeking before each fill makes the reader independent of where the descriptor's offset was
  // left. That offset usually runs ahead of the lines handed out; reader->position is the place
  // reached.
  if (file_seek(reader->fd, reader->buffer_offset + reader->filled) < 0) return FAIL;
  // One read may deliver less than asked for, so it is repeated until the buffer is full or the
  // file ends.
  while (reader->filled < reader->buffer.size()) {
    int64_t got = file_read(reader->fd, reader->buffer.data() + reader->filled,
                            std::min<size_t>(reader->buffer.size() - reader->filled, INT_MAX));
    if (got < 0) return FAIL;
    if (got == 0) break;
    reader->filled += static_cast<size_t>(got);
  }
  return SUCCEED;
}

}  // namespace

// The line is a view into the reader's buffer and holds only until the next call, which may move
// or overwrite it. Returns the length, 0 when there is no whole character to give, or -1 on
// failure. After a 0 the reader can be called again and picks up text appended since.
int read_text_line(TEXT_LINE_READER* reader, std::string_view* line) {
  *line = {};
  FILE_MARK now;
  if (file_mark(reader->fd, &now) != SUCCEED) return -1;
  if (now.size != reader->mark.size || now.mtime_ns != reader->mark.mtime_ns ||
      now.regular != reader->mark.regular) {
    // Written, truncated or replaced in place since the buffer was filled.
    reader->buffer_offset = reader->position;
    reader->filled = 0;
  }
  size_t skip = static_cast<size_t>(reader->position - reader->buffer_offset);
  size_t available = reader->filled - skip;
  // The size tells nothing about what is left in a file that is not regular, so there a read is
  // tried whenever less than a piece is buffered. For a regular file the size saves useless reads
  // near its end.
  bool more_in_file = !now.regular || reader->buffer_offset + reader->filled < now.size;
  if (available < reader->piece && more_in_file) {
    if (refill(reader) != SUCCEED) {
      // A failed refill may leave the buffer half changed, so it is emptied. The position has not
      // moved, and the next call tries the same line again.
      reader->buffer_offset = reader->position;
      reader->filled = 0;
      return -1;
    }
    skip = 0;
    available = reader->filled;
  }
  // This mark was taken before the refill, not after it. A write that came in between then shows
  // as a difference on the next call, and the buffer is read anew.
  reader->mark = now;
  // Looking at no more than one piece makes a longer line come out in parts of the same size,
  // however much happens to be buffered.
  size_t window = std::min(available, reader->piece);
  size_t length = text_line_length(std::string_view(reader->buffer.data() + skip, window),
                                   reader->cr, reader->lf, reader->width);
  // The position stays put, so the first bytes of a split wide character are read again together
  // with the rest once it is there.
  if (length == 0) return 0;
  *line = std::string_view(reader->buffer.data() + skip, length);
  reader->position += length;
  return static_cast<int>(length);
}

int open_file_utf8(const char* path, int flags) {
  // A null path is reported through errno like a failed open, before it can reach the platform
  // call.
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return platform_open(path, flags);
}

int close_file(int fd) { return platform_close(fd) == 0 ? SUCCEED : FAIL; }
