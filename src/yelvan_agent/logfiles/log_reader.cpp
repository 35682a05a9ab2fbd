// Reading one log file: record ends by the encoding's width, records longer than the read
// buffer, the two budgets, conversion, filtering and the hand-over to the value buffer. The read
// buffer belongs to the calling thread.
#include "yelvan_agent/logfiles/log_reader.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yvnbase/thread_object.h"
#include "yvncommon/common.h"
#include "yvncommon/file.h"
#include "yvncommon/str.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnlog/log.h"
#include "yvnregexp/line_search.h"
#include "yvnregexp/regexp_engine.h"

namespace {

// Characters of a record shown in the warning about an oversize record.
constexpr size_t LARGE_RECORD_SHOWN = 64;

char* thread_read_buffer() {
  static THREAD_OBJECT<std::unique_ptr<char[]>> buffers;
  std::unique_ptr<char[]>& buffer = buffers.get();
  if (!buffer) buffer = std::make_unique<char[]>(LOG_READ_BUFFER_SIZE + 1);
  return buffer.get();
}

// The first `count` UTF-8 characters of the text.
std::string_view leading_characters(std::string_view text, size_t count) {
  size_t i = 0;
  for (; i < text.size() && count > 0; count--) {
    i++;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i++;
  }
  return text.substr(0, i);
}

// Filters one record and hands it over. False when the value buffer refused it: nothing moves.
bool process_record(LOG_READ_ARGS* read_args, char* text, size_t length, uint64_t following) {
  const LOG_READ_FILTER& filter = read_args->filter;
  const LOG_VALUE_SINK& sink = read_args->sink;
  LOG_READ_PROGRESS& progress = read_args->progress;
  std::string converted;
  const char* value = text;
  if (*filter.encoding != '\0') {
    converted = convert_to_utf8(std::string_view(text, length), filter.encoding);
    value = converted.c_str();
  } else {
    text[length] = '\0';
  }
  std::optional<std::string> output;
  if (SUCCEED ==
      regexp_filter(*filter.regexps, value, filter.pattern, 1, filter.output_template, &output)) {
    if (SUCCEED != sink.process_value(sink.server, sink.port, sink.hostname, sink.key,
                                      output->c_str(), &following, progress.mtime, nullptr, nullptr,
                                      nullptr, nullptr, 1)) {
      return false;
    }
    (*progress.s_count)--;
  }
  (*progress.p_count)--;
  *progress.lastlogsize = following;
  return true;
}

// A refused hand-over: the file position goes back to the first record not dealt with.
int stop_refused(int fd, LOG_READ_ARGS* read_args) {
  read_args->results.refused = true;
  return file_seek(fd, *read_args->progress.lastlogsize) < 0 ? FAIL : SUCCEED;
}

// Whether a budget of this check is used up: no further record is dealt with.
bool budget_spent(const LOG_READ_PROGRESS& progress) {
  return *progress.p_count <= 0 || *progress.s_count <= 0;
}

// The filter prepared for the line search, when the bytes it searches are those the filter
// sees: one-byte record ends, and the records unconverted, or converted from UTF-8 with only
// ASCII texts to look for (a text in the converted record is then in its bytes as read), and
// texts to look for at all. Else nullopt, and every record goes through the filter.
std::optional<LINE_PATTERN> searchable_filter(const LOG_READ_FILTER& filter, size_t width) {
  if (!filter.line_search || width != 1) return std::nullopt;
  std::optional<LINE_PATTERN> pattern(std::in_place);
  // A filter that cannot work is left to the filter itself, as it was before the line search.
  if (!line_pattern_init_filter(&*pattern, *filter.regexps, filter.pattern, 1)) return std::nullopt;
  // Without a text to look for, every record is a candidate: nothing to pass over.
  if (pattern->literals.empty()) return std::nullopt;
  uint32_t codepage = 0;
  // No conversion (an encoding of one-byte units that is not known is taken as it is read).
  if (*filter.encoding == '\0' || SUCCEED != find_codepage(filter.encoding, &codepage)) {
    return pattern;
  }
  // The search may take any of the sets of texts, chosen by the first bytes it searches.
  if (65001 != codepage || !line_pattern_texts_ascii(*pattern)) return std::nullopt;
  return pattern;
}

// The offset just after the last record end in the `size` bytes read, which the search may see;
// 0 when there is none.
size_t whole_records_size(const char* buffer, size_t size) {
  size_t limit = size;
  while (limit > 0 && buffer[limit - 1] != '\n' && buffer[limit - 1] != '\r') limit--;
  return limit;
}

// One call's reading: the thread's buffer with the data read last (its file offset and size), the
// record ends of the encoding, the line search where it applies, and the copy a record found by
// the search is filtered in.
struct RECORD_SCAN {
  char* buffer = nullptr;
  uint64_t offset = 0;
  size_t size = 0;
  size_t width = 1;
  std::string_view cr, lf;
  std::optional<LINE_PATTERN> pattern;
  std::string record;
};

// The whole records of the buffer from `from` up to `whole`: those without the filter's texts are
// passed over in bulk, counted as examined, and the others go through process_record. nullopt
// when all were dealt with; else the read ends, as a budget ran out before a record or the
// hand-over was refused.
std::optional<int> search_records(int fd, LOG_READ_ARGS* read_args, RECORD_SCAN* scan, size_t from,
                                  size_t whole) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  const char* const buffer = scan->buffer;
  const std::string_view records(buffer, whole);
  const LINE_LAYOUT layout;
  LINE_CURSOR cursor;
  cursor.offset = from;
  while (cursor.offset < whole) {
    if (budget_spent(progress)) return SUCCEED;
    const uint64_t before = cursor.lines;
    LINE_FOUND found;
    const LINE_SEARCH_END end =
        line_candidate_next(&*scan->pattern, records, layout, &cursor,
                            before + static_cast<uint64_t>(*progress.p_count), &found);
    const bool candidate = LINE_SEARCH_END::MATCHED == end;
    const uint64_t passed = cursor.lines - before - (candidate ? 1 : 0);
    if (passed > 0) {
      *progress.p_count -= static_cast<int>(passed);
      *progress.lastlogsize = scan->offset + (candidate ? found.offset : cursor.offset);
    }
    if (!candidate) continue;
    // The record without its end (CR LF, LF or CR), as find_line_end gives it.
    size_t length = found.length;
    if (length > 0 && buffer[found.offset + length - 1] == '\n') length--;
    if (length > 0 && buffer[found.offset + length - 1] == '\r') length--;
    // A copy, as process_record terminates the text and the search must see the buffer intact.
    scan->record.assign(buffer + found.offset, length);
    if (!process_record(read_args, scan->record.data(), length,
                        scan->offset + found.offset + found.length)) {
      return stop_refused(fd, read_args);
    }
  }
  return std::nullopt;
}

// Whether the whole unit at `at` of the data read is `unit`.
bool unit_at(const RECORD_SCAN& scan, size_t at, std::string_view unit) {
  return at + scan.width <= scan.size && 0 == memcmp(scan.buffer + at, unit.data(), scan.width);
}

// The file offset just after the last whole unit of the data read when that unit is a CR. A CR
// ends its record even as the last unit read; an LF read next belongs to the same end.
std::optional<uint64_t> after_last_unit_cr(const RECORD_SCAN& scan) {
  const size_t whole = scan.size - scan.size % scan.width;
  if (whole == 0 || !unit_at(scan, whole - scan.width, scan.cr)) return std::nullopt;
  return scan.offset + whole;
}

// 1 when the unit just before the data read is a CR, 0 when not (or there is none), -1 when it
// cannot be read. The file is left positioned after the data read.
int cr_before(int fd, const RECORD_SCAN& scan) {
  if (scan.offset < scan.width) return 0;
  char unit[4];
  const int64_t width = static_cast<int64_t>(scan.width);
  if (file_seek(fd, scan.offset - scan.width) < 0 || file_read(fd, unit, scan.width) != width ||
      file_seek(fd, scan.offset + scan.size) < 0) {
    return -1;
  }
  return 0 == memcmp(unit, scan.cr.data(), scan.width) ? 1 : 0;
}

// The records of the buffer one by one from *start, the first of them ending at `line_end`, each
// through process_record. nullopt when all were dealt with (*start is then after the last record
// end); else the read ends, as a budget ran out or the hand-over was refused.
std::optional<int> walk_records(int fd, LOG_READ_ARGS* read_args, RECORD_SCAN* scan, char** start,
                                const char* line_end, const char* next) {
  char* const buffer = scan->buffer;
  const char* const end = buffer + scan->size;
  while (line_end != nullptr) {
    if (budget_spent(read_args->progress)) return SUCCEED;
    const uint64_t following = scan->offset + static_cast<uint64_t>(next - buffer);
    if (!process_record(read_args, *start, static_cast<size_t>(line_end - *start), following)) {
      return stop_refused(fd, read_args);
    }
    *start = buffer + (next - buffer);
    line_end = find_line_end(*start, scan->width, end, scan->cr, scan->lf, &next);
  }
  return std::nullopt;
}

// The warning about a record longer than the read buffer, with the start of its text.
void warn_large_record(char* buffer, size_t size, const char* encoding) {
  buffer[LOG_READ_BUFFER_SIZE] = '\0';
  const std::string shown = *encoding != '\0'
                                ? convert_to_utf8(std::string_view(buffer, size), encoding)
                                : std::string(buffer);
  yvn_log(LOG_LEVEL_WARNING,
          "a record longer than %d bytes begins with \"%.*s\" (the first %d characters): "
          "only its first %d bytes are examined, the rest of it is ignored",
          static_cast<int>(LOG_READ_BUFFER_SIZE),
          static_cast<int>(leading_characters(shown, LARGE_RECORD_SHOWN).size()), shown.data(),
          static_cast<int>(LARGE_RECORD_SHOWN), static_cast<int>(LOG_READ_BUFFER_SIZE));
}

// A buffer without a record end. Read short, the file ends inside a record, which is read again
// once it is complete. Read full, the record is longer than the buffer: its first part is
// examined as one record, and the rest of it is skipped up to its end. nullopt to read on.
std::optional<int> read_unended_buffer(int fd, LOG_READ_ARGS* read_args, RECORD_SCAN* scan) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  *progress.incomplete = 1;
  if (scan->size < LOG_READ_BUFFER_SIZE) {
    *progress.lastlogsize = scan->offset;
    return SUCCEED;
  }
  if (0 != *progress.in_large_record) {
    *progress.lastlogsize = scan->offset + scan->size;
    return std::nullopt;
  }
  warn_large_record(scan->buffer, scan->size, read_args->filter.encoding);
  if (!process_record(read_args, scan->buffer, scan->size, scan->offset + scan->size)) {
    return stop_refused(fd, read_args);
  }
  *progress.in_large_record = 1;
  return std::nullopt;
}

// A buffer whose first record ends at `line_end`: its records are dealt with, by the line search
// where it applies, and the file is positioned after the last one dealt with. nullopt to read on.
std::optional<int> read_buffer_records(int fd, LOG_READ_ARGS* read_args, RECORD_SCAN* scan,
                                       const char* line_end, const char* next) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  char* const buffer = scan->buffer;
  const char* const end = buffer + scan->size;
  char* start = buffer;
  *progress.incomplete = 0;
  if (0 != *progress.in_large_record) {
    if (budget_spent(progress)) return SUCCEED;
    // This end closes the record that was too long; its rest is not sent.
    *progress.lastlogsize = scan->offset + static_cast<uint64_t>(next - buffer);
    *progress.in_large_record = 0;
    start = buffer + (next - buffer);
    if (!scan->pattern) {
      line_end = find_line_end(start, scan->width, end, scan->cr, scan->lf, &next);
    }
  }
  std::optional<int> stopped;
  if (scan->pattern) {
    const size_t whole = whole_records_size(buffer, scan->size);
    stopped = search_records(fd, read_args, scan, static_cast<size_t>(start - buffer), whole);
    start = buffer + whole;
  } else {
    stopped = walk_records(fd, read_args, scan, &start, line_end, next);
  }
  if (stopped) return stopped;
  if (start < end) *progress.incomplete = 1;
  if (file_seek(fd, *progress.lastlogsize) < 0) return FAIL;
  return std::nullopt;
}

}  // namespace

const char* find_line_end(const char* start, size_t width, const char* end, std::string_view cr,
                          std::string_view lf, const char** next) {
  if (width <= 1) {
    if (start >= end) return nullptr;
    const auto* lf_at = static_cast<const char*>(memchr(start, '\n', end - start));
    const char* limit = lf_at != nullptr ? lf_at : end;
    const auto* cr_at = static_cast<const char*>(memchr(start, '\r', limit - start));
    if (cr_at != nullptr) {
      *next = cr_at + 1 < end && cr_at[1] == '\n' ? cr_at + 2 : cr_at + 1;
      return cr_at;
    }
    if (lf_at != nullptr) *next = lf_at + 1;
    return lf_at;
  }
  for (const char* p = start; end - p >= static_cast<ptrdiff_t>(width); p += width) {
    if (0 == memcmp(p, lf.data(), width)) {
      *next = p + width;
      return p;
    }
    if (0 == memcmp(p, cr.data(), width)) {
      const bool lf_follows =
          end - p >= static_cast<ptrdiff_t>(2 * width) && 0 == memcmp(p + width, lf.data(), width);
      *next = lf_follows ? p + 2 * width : p + width;
      return p;
    }
  }
  return nullptr;
}

int check_log_filter(const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                     std::string* error) {
  if (pattern == nullptr || *pattern == '\0') return SUCCEED;
  REGEXP_CACHE_SLOT slot;
  const auto compiles = [&slot](const char* expression, int flags) {
    return REGEXP_BAD_PATTERN != regexp_exec(&slot, "", expression, flags, nullptr, 0);
  };
  if (*pattern != '@') {
    if (compiles(pattern, 0)) return SUCCEED;
    *error = yvn_format("cannot compile regular expression \"%s\"", pattern);
    return FAIL;
  }
  const std::string_view name(pattern + 1);
  bool named = false;
  for (const GLOBAL_REGEXP& r : regexps) {
    if (r.name != name) continue;
    named = true;
    if ((EXPRESSION_MATCH == r.expression_type || EXPRESSION_NO_MATCH == r.expression_type) &&
        !compiles(r.expression.c_str(), 0 == r.case_sensitive ? REGEXP_ICASE : 0)) {
      *error = yvn_format(
          "cannot compile regular expression \"%s\" of global regular expression "
          "\"%s\"",
          r.expression.c_str(), pattern + 1);
      return FAIL;
    }
  }
  if (named) return SUCCEED;
  *error = yvn_format("global regular expression \"%s\" does not exist", pattern + 1);
  return FAIL;
}

int read_log_records(int fd, LOG_READ_ARGS* read_args) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  RECORD_SCAN scan;
  scan.buffer = thread_read_buffer();
  line_end_bytes(read_args->filter.encoding, &scan.cr, &scan.lf, &scan.width);

  if (*progress.p_count <= 0) return SUCCEED;
  scan.pattern = searchable_filter(read_args->filter, scan.width);
  // Whether the unit before the data read is a CR: -1 until it matters (the data begin with LF).
  int after_cr = -1;
  for (;;) {
    if (*progress.s_count <= 0) return SUCCEED;
    const int64_t position = file_tell(fd);
    const int64_t got = position < 0 ? -1 : file_read(fd, scan.buffer, LOG_READ_BUFFER_SIZE);
    if (got < 0) {
      *progress.in_large_record = 0;
      return FAIL;
    }
    if (got == 0) return SUCCEED;
    scan.offset = static_cast<uint64_t>(position);
    scan.size = static_cast<size_t>(got);
    if (unit_at(scan, 0, scan.lf)) {
      if (after_cr == -1) after_cr = cr_before(fd, scan);
      if (after_cr == -1) {
        *progress.in_large_record = 0;
        return FAIL;
      }
      if (after_cr == 1) {
        // The LF of a CR LF whose CR ended the data read before: it completes that record end.
        *progress.lastlogsize = scan.offset + scan.width;
        after_cr = 0;
        if (file_seek(fd, *progress.lastlogsize) < 0) return FAIL;
        continue;
      }
    }
    const std::optional<uint64_t> after_last_cr = after_last_unit_cr(scan);
    const char* next = nullptr;
    const char* line_end =
        find_line_end(scan.buffer, scan.width, scan.buffer + scan.size, scan.cr, scan.lf, &next);
    const std::optional<int> stopped =
        line_end == nullptr ? read_unended_buffer(fd, read_args, &scan)
                            : read_buffer_records(fd, read_args, &scan, line_end, next);
    if (stopped) return *stopped;
    after_cr = after_last_cr == *progress.lastlogsize ? 1 : 0;
    if (*progress.p_count <= 0) return SUCCEED;
  }
}

namespace {

// 1 when the open file is the one the file list saw under its name (or nothing says which one it
// must be), 0 when the name has been given to another file since, or the file became smaller
// than it was listed (truncated meanwhile: the list the walk was planned on no longer holds),
// and then results.replaced is set; -1 when the status cannot be read. Reading a renamed file's
// successor at the renamed file's offset would skip or repeat lines. The size is that of the open
// file, since a directory entry's can lag behind it.
int is_listed_file(int fd, const char* filename, LOG_READ_ARGS* read_args) {
  const LOG_LISTED_FILE& listed = read_args->listed;
  if (listed.file == nullptr) return 1;
  // A system without the file id of the listed kind leaves the identity as it was listed.
  LOGFILE_INFO now;
  now.filename = filename;
  now.dev = listed.file->dev;
  now.ino_lo = listed.file->ino_lo;
  now.ino_hi = listed.file->ino_hi;
  if (SUCCEED != read_open_file_status(fd, listed.file_id_kind, &now)) return -1;
  const bool identified = 1 == listed.file_id_kind || 2 == listed.file_id_kind;
  if (identified && (now.dev != listed.file->dev || now.ino_lo != listed.file->ino_lo ||
                     (2 == listed.file_id_kind && now.ino_hi != listed.file->ino_hi))) {
    yvn_log(LOG_LEVEL_DEBUG, "'%s' is no longer the file listed: it is read at the next check",
            filename);
  } else if (now.size < listed.file->size) {
    yvn_log(LOG_LEVEL_DEBUG, "'%s' became smaller than it was listed: it is read at the next check",
            filename);
  } else {
    return 1;
  }
  read_args->results.replaced = true;
  return 0;
}

// Reads the open file from where the item got to (its end with *skip_old, its start when it
// became smaller than that).
int read_from_progress(int fd, const char* filename, const YVN_STAT& st, LOG_READ_ARGS* read_args) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  uint64_t start = *progress.lastlogsize;
  if (0 != *progress.skip_old) {
    start = st.size;
    yvn_log(LOG_LEVEL_DEBUG, "skipping old data in filename:'%s' to lastlogsize:%llu", filename,
            static_cast<unsigned long long>(start));
  }
  // A smaller file was truncated or replaced: it is read from its beginning, and a record too
  // long for the buffer that was being skipped belonged to the old content.
  if (start > st.size) {
    start = 0;
    *progress.in_large_record = 0;
  }
  if (file_seek(fd, start) < 0) {
    yvn_log(LOG_LEVEL_WARNING, "cannot set position to %llu for '%s': %s",
            static_cast<unsigned long long>(start), filename, errno_text(errno));
    return FAIL;
  }
  *progress.lastlogsize = start;
  *progress.skip_old = 0;
  return read_log_records(fd, read_args);
}

// process_log from the open step on, for a file of status `st` with data after *lastlogsize.
int read_changed_file(const char* filename, const YVN_STAT& st, LOG_READ_ARGS* read_args) {
  std::string filter_error;
  const LOG_READ_FILTER& filter = read_args->filter;
  if (SUCCEED != check_log_filter(*filter.regexps, filter.pattern, &filter_error)) {
    // Rejecting every record would skip the whole log; nothing is read instead.
    yvn_log(LOG_LEVEL_WARNING, "cannot filter '%s': %s", filename, filter_error.c_str());
    return FAIL;
  }
  const int fd = open_file_utf8(filename, OPEN_READ_BINARY);
  if (fd == -1) {
    yvn_log(LOG_LEVEL_WARNING, "cannot open '%s': %s", filename, errno_text(errno));
    return FAIL;
  }
  // A file renamed since the list was taken is read at the next check, under its new name.
  const int listed = is_listed_file(fd, filename, read_args);
  int rc = 0 == listed ? SUCCEED : FAIL;
  if (1 == listed) rc = read_from_progress(fd, filename, st, read_args);
  if (SUCCEED != close_file(fd)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot close file '%s': %s", filename, errno_text(errno));
    rc = FAIL;
  }
  return rc;
}

}  // namespace

int process_log(const char* filename, LOG_READ_ARGS* read_args) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  yvn_log(LOG_LEVEL_DEBUG, "In %s() filename:'%s' lastlogsize:%llu mtime: %d", "process_log",
          filename, static_cast<unsigned long long>(*progress.lastlogsize),
          progress.mtime != nullptr ? *progress.mtime : 0);
  int rc = FAIL;
  YVN_STAT st;
  if (0 != yvn_stat(filename, &st)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot stat '%s': %s", filename, errno_text(errno));
  } else {
    const int mtime_before = progress.mtime != nullptr ? *progress.mtime : 0;
    if (progress.mtime != nullptr) *progress.mtime = clamp_mtime(st.mtime);
    if (st.size == *progress.lastlogsize) {
      // Nothing new. The file has been looked at, so what is written from now on is new data.
      *progress.skip_old = 0;
      rc = SUCCEED;
    } else {
      rc = read_changed_file(filename, st, read_args);
      // The time was that of the file now under the name, not of the file listed.
      if (read_args->results.replaced && progress.mtime != nullptr) *progress.mtime = mtime_before;
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s() filename:'%s' lastlogsize:%llu mtime: %d ret:%s",
          "process_log", filename, static_cast<unsigned long long>(*progress.lastlogsize),
          progress.mtime != nullptr ? *progress.mtime : 0, result_code_name(rc));
  return rc;
}

int process_log(const char* filename, uint64_t* lastlogsize, int* mtime, unsigned char* skip_old,
                int* in_large_record, int* incomplete, const char* encoding,
                const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                const char* output_template, int* p_count, int* s_count,
                PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                const char* hostname, const char* key) {
  LOG_READ_ARGS read_args{
      .progress = {.lastlogsize = lastlogsize,
                   .mtime = mtime,
                   .skip_old = skip_old,
                   .in_large_record = in_large_record,
                   .incomplete = incomplete,
                   .p_count = p_count,
                   .s_count = s_count},
      .filter = {.encoding = encoding,
                 .regexps = &regexps,
                 .pattern = pattern,
                 .output_template = output_template},
      .sink = {.process_value = process_value,
               .server = server,
               .port = port,
               .hostname = hostname,
               .key = key},
  };
  return process_log(filename, &read_args);
}
