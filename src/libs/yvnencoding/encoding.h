// Text files in other encodings: the table of encoding names and code pages, conversion of text to
// UTF-8, the line-end bytes of wide encodings, line reading, and opening files by UTF-8 path.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yvnbase/handles.h"

// Read-only access without the C library's text translation (which only Windows does).
#ifdef O_BINARY
constexpr int OPEN_READ_BINARY = O_RDONLY | O_BINARY;
#else
constexpr int OPEN_READ_BINARY = O_RDONLY;
#endif

// The most bytes one line may take; a longer line comes in pieces of this size.
constexpr size_t TEXT_LINE_PIECE = 65536;

// One row of the encoding table: a Windows code page and its upper-case name (nullptr for the
// rows that can only be selected by number).
struct ENCODING_ROW {
  uint32_t codepage;
  const char* name;
};

// The 153 rows in their fixed order (the first row of a repeated name wins).
std::span<const ENCODING_ROW> encoding_table();

// The code page of an encoding: an empty encoding gives 0 (the system's ANSI code page); else the
// first row whose name equals it exactly (with case), else whose number written in decimal
// equals it ("1251"), else "cp" and the number ("cp1251"). FAIL when none does.
int find_codepage(std::string_view encoding, uint32_t* codepage);

// The text converted from the encoding's code page to UTF-8. An empty or unknown encoding gives
// the bytes unchanged; a conversion the system refuses gives "". The result ends at the first
// zero byte, as the text does for every caller. UTF-16 and UTF-32 (code pages 1200, 1201, 12000,
// 12001) are converted here on every platform, an odd trailing part of a unit is ignored, and a
// byte order mark is kept as U+FEFF; invalid units become U+FFFD. Logs at debug level.
std::string convert_to_utf8(std::string_view bytes, std::string_view encoding);

// The bytes that end a line in the encoding (names compared without regard to case): CR and LF
// of `width` bytes each, UTF-16 and UTF-32 in either byte order, one byte for every other name.
void line_end_bytes(std::string_view encoding, std::string_view* cr, std::string_view* lf,
                    size_t* width);

// Length of the first line of `data`: up to and including the first LF, CR or CR LF character
// (the LF of a CR LF must lie inside the data), else the largest whole number of characters.
size_t text_line_length(std::string_view data, std::string_view cr, std::string_view lf,
                        size_t width);

// Reads the next line of an open file into `buffer` (at most `size` bytes, not terminated) and
// leaves the file position just after it. Returns the line's length with its line end, 0 at the
// end of the file (or when less than one character remains), -1 when the position cannot be read
// or set or the read fails. Costs one read of `size` bytes per line: for whole files use
// TEXT_LINE_READER.
int read_text_line(int fd, char* buffer, size_t size, std::string_view encoding);

// Identity of the file contents a reader has buffered, to notice a file changed under it.
struct FILE_MARK {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;  // a regular file: its size tells where its data ends
};

// Line reader that keeps what it read ahead between calls. It returns exactly the lines that
// read_text_line would return at the same moments: each line is looked for in the next `piece`
// bytes of the file as they are at that call. A file that changed size or modification time
// since the buffer was filled is read again from the current line.
struct TEXT_LINE_READER {
  int fd = -1;
  size_t piece = TEXT_LINE_PIECE;
  std::string_view cr, lf;
  size_t width = 1;
  uint64_t position = 0;  // file offset just after the last line returned
  std::vector<char> buffer;
  uint64_t buffer_offset = 0;  // file offset of buffer[0]
  size_t filled = 0;
  FILE_MARK mark;
};

// Starts reading at the file's current position. `piece` is the largest line (at least 1).
// Returns SUCCEED, or FAIL when the position cannot be read.
int text_line_reader_init(TEXT_LINE_READER* reader, int fd, std::string_view encoding,
                          size_t piece = TEXT_LINE_PIECE);

// The next line (valid until the next call), with the results of read_text_line. The descriptor's
// own position is not kept in step; `reader->position` tells where the next line starts.
int read_text_line(TEXT_LINE_READER* reader, std::string_view* line);

// Opens a file by its UTF-8 path (UTF-16 for the system on Windows) with the C library's flags;
// the descriptor is not inherited by child processes. Returns the descriptor or -1 (errno set).
int open_file_utf8(const char* path, int flags);

// Closes a descriptor from open_file_utf8. SUCCEED, or FAIL with errno set. A descriptor whose
// closing needs no report is owned by an FD_HANDLE (yvnbase/handles.h) instead.
int close_file(int fd);
