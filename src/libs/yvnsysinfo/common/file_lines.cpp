// Block-wise line reading for the line-searching file items, their time budget, and the literal
// text an expression's matches must contain.
#include "yvnsysinfo/common/file_lines.h"

#include <cstring>

#include "yvncommon/common.h"
#include "yvncommon/time.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnregexp/line_search.h"
#include "yvnsysinfo/item_settings.h"

FILE_BUDGET::FILE_BUDGET() : start(time_now()) {}

bool FILE_BUDGET::spent() const { return time_now() - start > item_settings.timeout; }

void line_source_init(LINE_SOURCE* source, int fd, std::string_view encoding, size_t block) {
  source->fd = fd;
  source->block = block;
  line_end_bytes(encoding, &source->cr, &source->lf, &source->width);
  source->buffer.clear();
  source->begin = source->end = 0;
  source->at_end = false;
}

size_t narrow_line_length(std::string_view window) {
  return line_length_at(window, LINE_LAYOUT(), 0);
}

namespace {

// Moves the unread bytes to the front and reads until `wanted` bytes are there or the file ends.
// FAIL when a read fails, or the budget is spent between reads that leave too few.
int fill_buffer(LINE_SOURCE* source, size_t wanted, const FILE_BUDGET& budget) {
  std::vector<char>& buffer = source->buffer;
  if (buffer.empty()) buffer.resize(source->block + TEXT_LINE_PIECE);
  size_t kept = source->end - source->begin;
  std::memmove(buffer.data(), buffer.data() + source->begin, kept);
  source->begin = 0;
  source->end = kept;
  while (!source->at_end && source->end < wanted) {
    int64_t got = file_read(source->fd, buffer.data() + source->end, buffer.size() - source->end);
    if (got < 0) return FAIL;
    if (got == 0) {
      source->at_end = true;
      break;
    }
    source->end += static_cast<size_t>(got);
    if (source->end < wanted && budget.spent()) return FAIL;
  }
  return SUCCEED;
}

}  // namespace

int line_source_next(LINE_SOURCE* source, std::string_view* line, const FILE_BUDGET& budget) {
  *line = {};
  // A line is looked for in the next TEXT_LINE_PIECE bytes, so that many are wanted, or the end.
  if (source->end - source->begin < TEXT_LINE_PIECE && !source->at_end &&
      fill_buffer(source, TEXT_LINE_PIECE, budget) != SUCCEED) {
    return -1;
  }
  size_t available = source->end - source->begin;
  std::string_view window(source->buffer.data() + source->begin,
                          available < TEXT_LINE_PIECE ? available : TEXT_LINE_PIECE);
  size_t length = source->width == 1
                      ? narrow_line_length(window)
                      : text_line_length(window, source->cr, source->lf, source->width);
  if (length == 0) return 0;
  *line = window.substr(0, length);
  source->begin += length;
  return static_cast<int>(length);
}

int line_source_block(LINE_SOURCE* source, std::string_view* lines, const FILE_BUDGET& budget) {
  *lines = {};
  // More than a piece is wanted, so that a whole piece or line always comes out of it.
  if (fill_buffer(source, TEXT_LINE_PIECE + 1, budget) != SUCCEED) return -1;
  std::vector<char>& buffer = source->buffer;
  if (source->end == 0) return 0;
  size_t whole = source->end;
  if (!source->at_end) {
    // After the last line end whose line is settled: a CR that ends the data may yet be followed
    // by an LF. Complete pieces of the line after it count too.
    const char* p = buffer.data();
    size_t start = 0;
    for (size_t q = source->end; q > 0; --q) {
      char c = p[q - 1];
      if (c == '\n' || (c == '\r' && q < source->end)) {
        start = q;
        break;
      }
    }
    whole = start + (source->end - start) / TEXT_LINE_PIECE * TEXT_LINE_PIECE;
  }
  *lines = std::string_view(buffer.data(), whole);
  source->begin = whole;
  return 1;
}
