// Reading a whole file line by line, or in blocks of whole lines, for vfs.file.regexp and
// vfs.file.regmatch, and the time budget of the file items.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The time budget of one evaluation: spent once more than Timeout seconds have passed since it
// was made. Checked at fixed points, so a slow disk or a huge file cannot hold the caller.
struct FILE_BUDGET {
  double start;
  FILE_BUDGET();
  bool spent() const;
};

// The lines of an open file exactly as read_text_line of yvnencoding returns them while the file
// does not change (ends at LF, CR or CR LF of the encoding's width; longer lines in pieces of
// TEXT_LINE_PIECE bytes), but read in blocks of about LINE_SOURCE_BLOCK bytes: one read per block
// instead of a read, two seeks and a status query per line.
struct LINE_SOURCE {
  int fd = -1;
  std::string_view cr, lf;
  size_t width = 1;
  std::vector<char> buffer;
  size_t begin = 0;  // the unread bytes are buffer[begin, end)
  size_t end = 0;
  bool at_end = false;  // the file has been read to its end
  size_t block = 0;     // bytes asked for per read beyond a piece
};

constexpr size_t LINE_SOURCE_BLOCK = 1 << 20;

// Reads from the descriptor's current position on, to the end of the file whatever size it
// reports (files of /proc report 0). A reader that takes little (vfs.file.contents) asks for
// smaller blocks.
void line_source_init(LINE_SOURCE* source, int fd, std::string_view encoding,
                      size_t block = LINE_SOURCE_BLOCK);

// The next line (valid until the next call). Returns its length with its line end, 0 at the end
// of the file, -1 when a read fails or the budget is spent between two reads that fill a block
// (pipes and devices deliver a little at a time).
int line_source_next(LINE_SOURCE* source, std::string_view* line, const FILE_BUDGET& budget);

// The next block of whole lines (valid until the next call) as line_source_next would return them
// one by one: up to the last line end read so far, and the pieces of a longer line that are
// complete. Returns 1 with a block, 0 at the end of the file, -1 as line_source_next. The
// descriptor's own position is not kept in step.
int line_source_block(LINE_SOURCE* source, std::string_view* lines, const FILE_BUDGET& budget);

// Length of the first line in `window` for a one-byte encoding: up to and including the first LF,
// CR, or CR LF (when the LF lies inside the window), else the whole window. The same as
// text_line_length with "\r", "\n" and width 1, by memchr.
size_t narrow_line_length(std::string_view window);
