// The vfs.file.* items: size, times and existence of a file, its contents, the lines that match an
// expression, and its MD5 digest and cksum checksum. Every file opened is closed on return.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "yvncommon/common.h"
#include "yvncommon/file.h"
#include "yvncommon/str.h"
#include "yvncrypto/cksum.h"
#include "yvncrypto/md5.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnregexp/line_search.h"
#include "yvnregexp/yvnregexp.h"
#include "yvnsysinfo/common/file_lines.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// The most vfs.file.contents takes, by size before reading and by bytes read.
constexpr uint64_t CONTENTS_MAX_SIZE = 65536;
// Reads for the digest and the checksum.
constexpr size_t DIGEST_BLOCK_SIZE = 16384;
// An encoding name is kept in a buffer of this size; a longer name is cut.
constexpr size_t ENCODING_BUFFER_SIZE = 32;
// Line numbers are 32-bit: a start or end line takes at most this many characters.
constexpr size_t LINE_NUMBER_TEXT_MAX = 21;
constexpr uint64_t LAST_LINE = 4294967295u;

constexpr unsigned MODE_TYPE_MASK = 0xF000;
constexpr unsigned MODE_REGULAR = 0x8000;

bool is_empty(const char* text) { return text == nullptr || *text == '\0'; }

// The encoding parameter as the line reader and the converter get it: at most 31 characters.
std::string encoding_param(const ITEM_REQUEST& request, int i) {
  char buffer[ENCODING_BUFFER_SIZE];
  copy_bounded(buffer, request_param_or_empty(request, i), sizeof buffer);
  return buffer;
}

// A line number parameter: `absent` when empty, else 0 .. 4294967295.
bool line_number_param(const ITEM_REQUEST& request, int i, uint64_t absent, uint64_t* out) {
  std::string_view text = request_param_or_empty(request, i);
  if (text.empty()) {
    *out = absent;
    return true;
  }
  uint32_t value = 0;
  if (parse_uint_range(text, LINE_NUMBER_TEXT_MAX, &value, sizeof value, 0, LAST_LINE) != SUCCEED) {
    return false;
  }
  *out = value;
  return true;
}

// The file parameter of an item that takes exactly one parameter; nullptr when there is more than
// one parameter or the file is empty.
const char* single_file_param(const ITEM_REQUEST& request) {
  if (request_param_count(request) > 1) return nullptr;
  const char* file = request_param(request, 0);
  return is_empty(file) ? nullptr : file;
}

// A FIFO or a terminal named as a file must not hold the caller in open() or read(), where the
// time budget cannot reach: without data at hand they fail instead. Regular files are unaffected.
#ifdef O_NONBLOCK
constexpr int OPEN_ITEM_FILE = OPEN_READ_BINARY | O_NONBLOCK;
#else
constexpr int OPEN_ITEM_FILE = OPEN_READ_BINARY;
#endif

FD_HANDLE open_read_only(const char* path) {
  return FD_HANDLE(open_file_utf8(path, OPEN_ITEM_FILE));
}

// The parameters and the reading shared by vfs.file.regexp and vfs.file.regmatch.
struct LINE_SEARCH {
  const char* file = nullptr;
  const char* regexp = nullptr;
  std::string encoding;
  uint64_t start_line = 0;
  uint64_t end_line = LAST_LINE;
};

bool line_search_params(const ITEM_REQUEST& request, int max_params, LINE_SEARCH* search) {
  if (request_param_count(request) > max_params) return false;
  search->file = request_param(request, 0);
  search->regexp = request_param(request, 1);
  if (is_empty(search->file) || is_empty(search->regexp)) return false;
  search->encoding = encoding_param(request, 2);
  if (!line_number_param(request, 3, 0, &search->start_line)) return false;
  if (!line_number_param(request, 4, LAST_LINE, &search->end_line)) return false;
  return search->start_line <= search->end_line;
}

// Outcome of a line search.
enum class SEARCH_END { MATCHED, NOT_FOUND, FAILED };

// Reads of the line search: small enough for the bytes read to be searched while still in the
// processor's cache.
constexpr size_t SEARCH_BLOCK = 128 * 1024;
// Lines that go to the full matcher between two looks at the time budget.
constexpr size_t TESTS_PER_BUDGET_CHECK = 256;

// How the file's blocks can be searched as they are read: lines ending at one-byte CR and LF,
// and an encoding that converts nothing (the lines themselves are matched), or UTF-8 when every
// literal is ASCII (the converter keeps ASCII bytes as they are, so a converted line holds an
// ASCII text only when its bytes do; the lines found are converted and then matched).
enum class BLOCK_SEARCH { NONE, AS_READ, CONVERTED };

BLOCK_SEARCH block_search_kind(const std::string& encoding, const LINE_PATTERN& pattern) {
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(encoding, &cr, &lf, &width);
  if (width != 1) return BLOCK_SEARCH::NONE;
  uint32_t codepage = 0;
  if (encoding.empty() || find_codepage(encoding, &codepage) != SUCCEED) {
    return BLOCK_SEARCH::AS_READ;
  }
  if (codepage != 65001 || pattern.literals.empty() || !line_pattern_texts_ascii(pattern))
    return BLOCK_SEARCH::NONE;
  return BLOCK_SEARCH::CONVERTED;
}

// The search over the file's blocks as read: `accept` takes the text of each line the pattern
// matches and says whether it ends the search.
template <typename ACCEPT>
SEARCH_END search_blocks(const LINE_SEARCH& search, LINE_SOURCE* source, LINE_PATTERN* pattern,
                         BLOCK_SEARCH kind, const FILE_BUDGET& budget, ACCEPT accept) {
  LINE_LAYOUT layout;
  layout.max_line = TEXT_LINE_PIECE;
  uint64_t lines_before = 0;
  for (;;) {
    std::string_view block;
    int got = line_source_block(source, &block, budget);
    if (got < 0 || budget.spent()) return SEARCH_END::FAILED;
    if (got == 0) return SEARCH_END::NOT_FOUND;
    LINE_CURSOR cursor;
    cursor.lines = lines_before;
    cursor.count = search.start_line > 1 || search.end_line != LAST_LINE;
    if (search.start_line > cursor.lines + 1) {
      line_skip(block, layout, &cursor, search.start_line - 1 - cursor.lines);
    }
    for (;;) {
      LINE_FOUND found;
      if (kind == BLOCK_SEARCH::CONVERTED) {
        if (line_candidate_next(pattern, block, layout, &cursor, search.end_line, &found) ==
            LINE_SEARCH_END::ENDED) {
          break;
        }
        if (budget.spent()) return SEARCH_END::FAILED;
        std::string line =
            convert_to_utf8(block.substr(found.offset, found.length), search.encoding);
        rtrim_chars(line, "\r\n");
        if (line_pattern_matches(pattern, std::string_view(line.c_str())) && accept(line)) {
          return SEARCH_END::MATCHED;
        }
        continue;
      }
      LINE_SEARCH_END end = line_search_next(pattern, block, layout, &cursor, search.end_line,
                                             TESTS_PER_BUDGET_CHECK, &found);
      if (budget.spent()) return SEARCH_END::FAILED;
      if (end == LINE_SEARCH_END::ENDED) break;
      if (end == LINE_SEARCH_END::MATCHED && accept(std::string(found.text))) {
        return SEARCH_END::MATCHED;
      }
    }
    if (cursor.lines >= search.end_line) return SEARCH_END::NOT_FOUND;
    lines_before = cursor.lines;
  }
}

// Reads the lines of the search's file from start line on, in UTF-8 without their line ends, and
// hands each that `pattern` matches to `accept` until it returns true (MATCHED), the end line or
// the end of the file is reached (NOT_FOUND), or reading or the time budget fails (FAILED). Lines
// without the text every match holds are passed over unconverted where the text is the bytes.
template <typename ACCEPT>
SEARCH_END search_lines(const LINE_SEARCH& search, LINE_PATTERN* pattern, ACCEPT accept) {
  FILE_BUDGET budget;
  FD_HANDLE file = open_read_only(search.file);
  if (!file || budget.spent()) return SEARCH_END::FAILED;
  LINE_SOURCE source;
  line_source_init(&source, file.get(), search.encoding, SEARCH_BLOCK);
  BLOCK_SEARCH kind = block_search_kind(search.encoding, *pattern);
  if (kind != BLOCK_SEARCH::NONE)
    return search_blocks(search, &source, pattern, kind, budget, accept);
  std::string_view bytes;
  int length;
  for (uint64_t line_number = 1; (length = line_source_next(&source, &bytes, budget)) > 0;
       ++line_number) {
    if (budget.spent()) return SEARCH_END::FAILED;
    if (line_number < search.start_line) continue;
    std::string line = convert_to_utf8(bytes, search.encoding);
    rtrim_chars(line, "\r\n");
    // The converted text is searched for what every match holds before the full matcher runs.
    if (line_pattern_may_match(*pattern, line) &&
        line_pattern_matches(pattern, std::string_view(line.c_str())) && accept(line)) {
      return SEARCH_END::MATCHED;
    }
    if (line_number >= search.end_line) return SEARCH_END::NOT_FOUND;
  }
  return length == 0 ? SEARCH_END::NOT_FOUND : SEARCH_END::FAILED;
}

}  // namespace

int metric_vfs_file_size(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  const char* file = single_file_param(request);
  YVN_STAT status;
  if (file == nullptr || yvn_stat(file, &status) != 0) return METRIC_FAIL;
  result_set_uint(&result, status.size);
  return METRIC_OK;
}

int metric_vfs_file_time(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  const char* file = request_param(request, 0);
  YVN_STAT status;
  if (is_empty(file) || yvn_stat(file, &status) != 0) return METRIC_FAIL;
  std::string_view mode = request_param_or_empty(request, 1);
  int64_t seconds;
  if (mode.empty() || mode == "modify") {
    seconds = status.mtime;
  } else if (mode == "access") {
    seconds = status.atime;
  } else if (mode == "change") {
    seconds = status.ctime;
  } else {
    return METRIC_FAIL;
  }
  result_set_uint(&result, static_cast<uint64_t>(seconds));
  return METRIC_OK;
}

int metric_vfs_file_exists(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  const char* file = single_file_param(request);
  if (file == nullptr) return METRIC_FAIL;
  YVN_STAT status;
  if (yvn_stat(file, &status) == 0) {
    result_set_uint(&result, (status.mode & MODE_TYPE_MASK) == MODE_REGULAR ? 1 : 0);
    return METRIC_OK;
  }
  if (errno != ENOENT) return METRIC_FAIL;
  result_set_uint(&result, 0);
  return METRIC_OK;
}

int metric_vfs_file_contents(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  FILE_BUDGET budget;
  if (request_param_count(request) > 2) return METRIC_FAIL;
  const char* file = request_param(request, 0);
  if (is_empty(file)) return METRIC_FAIL;
  std::string encoding = encoding_param(request, 1);

  YVN_STAT status;
  if (yvn_stat(file, &status) != 0 || budget.spent()) return METRIC_FAIL;
  if (status.size > CONTENTS_MAX_SIZE) return METRIC_FAIL;

  FD_HANDLE handle = open_read_only(file);
  if (!handle || budget.spent()) return METRIC_FAIL;
  // Read to the end of the file, not to the size it reports: /proc files report 0. A failing
  // read fails the item instead of giving what came before it.
  LINE_SOURCE source;
  line_source_init(&source, handle.get(), encoding, CONTENTS_MAX_SIZE);

  std::string contents;
  uint64_t bytes_read = 0;
  std::string_view line;
  int length;
  while ((length = line_source_next(&source, &line, budget)) > 0) {
    if (budget.spent()) return METRIC_FAIL;
    // The file may have grown since its size was taken.
    bytes_read += static_cast<uint64_t>(length);
    if (bytes_read > CONTENTS_MAX_SIZE) return METRIC_FAIL;
    contents += convert_to_utf8(line, encoding);
  }
  if (length < 0) return METRIC_FAIL;
  rtrim_chars(contents, "\r\n");
  result_set_text(&result, std::move(contents));
  return METRIC_OK;
}

int metric_vfs_file_regexp(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  LINE_SEARCH search;
  if (!line_search_params(request, 6, &search)) return METRIC_FAIL;
  const char* output_template = request_param(request, 5);
  std::string value;
  LINE_PATTERN pattern;
  // The pattern is matched as regexp_extract matches it; the value comes from regexp_extract.
  bool whole_line = is_empty(output_template);
  // A pattern that does not compile matches no line, but the file is still read as before.
  line_pattern_init(&pattern, search.regexp, whole_line ? REGEXP_NOSUB : 0, whole_line ? 0 : 10);
  SEARCH_END end = search_lines(search, &pattern, [&](const std::string& line) {
    std::optional<std::string> found = regexp_extract(line.c_str(), search.regexp, output_template);
    if (!found) return false;
    value = std::move(*found);
    return true;
  });
  if (end == SEARCH_END::FAILED) return METRIC_FAIL;
  result_set_string(&result, std::move(value));
  return METRIC_OK;
}

int metric_vfs_file_regmatch(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  LINE_SEARCH search;
  if (!line_search_params(request, 5, &search)) return METRIC_FAIL;
  LINE_PATTERN pattern;
  // As regexp_find: the first match's span is asked for.
  line_pattern_init(&pattern, search.regexp, 0, 1);
  SEARCH_END end = search_lines(search, &pattern, [](const std::string&) { return true; });
  if (end == SEARCH_END::FAILED) return METRIC_FAIL;
  result_set_uint(&result, end == SEARCH_END::MATCHED ? 1 : 0);
  return METRIC_OK;
}

int metric_vfs_file_md5sum(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  FILE_BUDGET budget;
  const char* file = single_file_param(request);
  if (file == nullptr) return METRIC_FAIL;
  FD_HANDLE handle = open_read_only(file);
  if (!handle || budget.spent()) return METRIC_FAIL;

  MD5_STATE state;
  md5_init(&state);
  char block[DIGEST_BLOCK_SIZE];
  int64_t got;
  while ((got = file_read(handle.get(), block, sizeof block)) > 0) {
    if (budget.spent()) return METRIC_FAIL;
    md5_append(&state, block, static_cast<size_t>(got));
  }
  if (got < 0) return METRIC_FAIL;
  unsigned char digest[MD5_DIGEST_SIZE];
  md5_finish(&state, digest);
  result_set_string(&result, md5_hex(digest));
  return METRIC_OK;
}

int metric_vfs_file_cksum(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  FILE_BUDGET budget;
  const char* file = single_file_param(request);
  if (file == nullptr) return METRIC_FAIL;
  FD_HANDLE handle = open_read_only(file);
  if (!handle || budget.spent()) return METRIC_FAIL;

  CKSUM_STATE state;
  char block[DIGEST_BLOCK_SIZE];
  int64_t got;
  while ((got = file_read(handle.get(), block, sizeof block)) > 0) {
    if (budget.spent()) return METRIC_FAIL;
    cksum_append(&state, block, static_cast<size_t>(got));
  }
  if (got < 0) return METRIC_FAIL;
  result_set_uint(&result, cksum_finish(&state));
  return METRIC_OK;
}
