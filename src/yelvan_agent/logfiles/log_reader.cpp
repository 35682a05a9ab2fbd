// Reading one log file: record ends by the encoding's width, records longer than the read
// buffer, the two budgets, conversion, filtering and the hand-over to the value buffer. The read
// buffer belongs to the calling thread.
#include "yelvan_agent/logfiles/log_reader.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "yelvan_agent/logfiles/logfiles_os.h"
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

char* read_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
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
bool process_record(LOG_READ_ARGS* a, char* text, size_t length, uint64_t following) {
  std::string converted;
  const char* value = text;
  if (*a->encoding != '\0') {
    converted = convert_to_utf8(std::string_view(text, length), a->encoding);
    value = converted.c_str();
  } else {
    text[length] = '\0';
  }
  std::optional<std::string> output;
  if (SUCCEED == regexp_filter(*a->regexps, value, a->pattern, 1, a->output_template, &output)) {
    if (SUCCEED != a->process_value(a->server, a->port, a->hostname, a->key, output->c_str(),
                                    &following, a->mtime, nullptr, nullptr, nullptr, nullptr, 1)) {
      return false;
    }
    (*a->s_count)--;
  }
  (*a->p_count)--;
  *a->lastlogsize = following;
  return true;
}

// A refused hand-over: the file position goes back to the first record not dealt with.
int stop_refused(int fd, LOG_READ_ARGS* a) {
  a->refused = true;
  return file_seek(fd, *a->lastlogsize) < 0 ? FAIL : SUCCEED;
}

// The filter prepared for the line search, when the bytes it searches are those the filter
// sees: one-byte record ends, and the records unconverted, or converted from UTF-8 with only
// ASCII texts to look for (a text in the converted record is then in its bytes as read), and
// texts to look for at all. Else nullopt, and every record goes through the filter.
std::optional<LINE_PATTERN> searchable_filter(const LOG_READ_ARGS* a, size_t width) {
  if (!a->line_search || width != 1) return std::nullopt;
  std::optional<LINE_PATTERN> pattern(std::in_place);
  // A filter that cannot work is left to the filter itself, as it was before the line search.
  if (!line_pattern_init_filter(&*pattern, *a->regexps, a->pattern, 1)) return std::nullopt;
  // Without a text to look for, every record is a candidate: nothing to pass over.
  if (pattern->literals.empty()) return std::nullopt;
  uint32_t codepage = 0;
  // No conversion (an encoding of one-byte units that is not known is taken as it is read).
  if (*a->encoding == '\0' || SUCCEED != find_codepage(a->encoding, &codepage)) return pattern;
  // The search may take any of the sets of texts, chosen by the first bytes it searches.
  if (65001 != codepage || !line_pattern_texts_ascii(*pattern)) return std::nullopt;
  return pattern;
}

// The offset just after the last record end in the `size` bytes read, which the search may see:
// a CR as the last byte is not an end yet. 0 when there is none.
size_t whole_records_size(const char* buffer, size_t size) {
  size_t limit = size > 0 && buffer[size - 1] == '\r' ? size - 1 : size;
  while (limit > 0 && buffer[limit - 1] != '\n' && buffer[limit - 1] != '\r') limit--;
  return limit;
}

// The records of the buffer from `from` on, `offset` being the file offset of the buffer: those
// without the filter's texts are passed over in bulk, counted as examined, and the others go
// through process_record. Returns the offset after the records dealt with, or nullopt when a
// budget ran out before a record (the read ends there) or the hand-over was refused (`refused`).
std::optional<size_t> search_records(LOG_READ_ARGS* a, LINE_PATTERN* pattern, char* buffer,
                                     size_t from, size_t whole, uint64_t offset, bool* refused,
                                     std::string* record) {
  const std::string_view records(buffer, whole);
  const LINE_LAYOUT layout;
  LINE_CURSOR cursor;
  cursor.offset = from;
  while (cursor.offset < whole) {
    if (*a->p_count <= 0 || *a->s_count <= 0) return std::nullopt;
    const uint64_t before = cursor.lines;
    LINE_FOUND found;
    const LINE_SEARCH_END end = line_candidate_next(
        pattern, records, layout, &cursor, before + static_cast<uint64_t>(*a->p_count), &found);
    const bool candidate = LINE_SEARCH_END::MATCHED == end;
    const uint64_t passed = cursor.lines - before - (candidate ? 1 : 0);
    if (passed > 0) {
      *a->p_count -= static_cast<int>(passed);
      *a->lastlogsize = offset + (candidate ? found.offset : cursor.offset);
    }
    if (!candidate) continue;
    // The record without its end (CR LF, LF or CR), as find_line_end gives it.
    size_t length = found.length;
    if (length > 0 && buffer[found.offset + length - 1] == '\n') length--;
    if (length > 0 && buffer[found.offset + length - 1] == '\r') length--;
    // A copy, as process_record terminates the text and the search must see the buffer intact.
    record->assign(buffer + found.offset, length);
    if (!process_record(a, record->data(), length, offset + found.offset + found.length)) {
      *refused = true;
      return std::nullopt;
    }
  }
  return whole;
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
      if (cr_at + 1 == end) return nullptr;
      *next = cr_at[1] == '\n' ? cr_at + 2 : cr_at + 1;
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
      if (end - p < static_cast<ptrdiff_t>(2 * width)) return nullptr;
      *next = 0 == memcmp(p + width, lf.data(), width) ? p + 2 * width : p + width;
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

int read_log_records(int fd, LOG_READ_ARGS* a) {
  char* buffer = read_buffer();
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(a->encoding, &cr, &lf, &width);

  if (*a->p_count <= 0) return SUCCEED;
  std::optional<LINE_PATTERN> pattern = searchable_filter(a, width);
  std::string record;
  for (;;) {
    if (*a->s_count <= 0) return SUCCEED;
    const int64_t position = file_tell(fd);
    if (position < 0) {
      *a->in_large_record = 0;
      return FAIL;
    }
    const uint64_t offset = static_cast<uint64_t>(position);
    const int64_t got = file_read(fd, buffer, LOG_READ_BUFFER_SIZE);
    if (got < 0) {
      *a->in_large_record = 0;
      return FAIL;
    }
    if (got == 0) return SUCCEED;
    const size_t size = static_cast<size_t>(got);
    const char* const end = buffer + size;
    const char* next = nullptr;
    const char* line_end = find_line_end(buffer, width, end, cr, lf, &next);

    if (line_end == nullptr) {
      *a->incomplete = 1;
      if (size < LOG_READ_BUFFER_SIZE) {
        // The file ends inside a record: it is read again once it is complete.
        *a->lastlogsize = offset;
        return SUCCEED;
      }
      if (0 == *a->in_large_record) {
        buffer[LOG_READ_BUFFER_SIZE] = '\0';
        const std::string shown = *a->encoding != '\0'
                                      ? convert_to_utf8(std::string_view(buffer, size), a->encoding)
                                      : std::string(buffer);
        yvn_log(LOG_LEVEL_WARNING,
                "a record longer than %d bytes begins with \"%.*s\" (the first %d characters): "
                "only its first %d bytes are examined, the rest of it is ignored",
                static_cast<int>(LOG_READ_BUFFER_SIZE),
                static_cast<int>(leading_characters(shown, LARGE_RECORD_SHOWN).size()),
                shown.data(), static_cast<int>(LARGE_RECORD_SHOWN),
                static_cast<int>(LOG_READ_BUFFER_SIZE));
        if (!process_record(a, buffer, size, offset + size)) return stop_refused(fd, a);
        *a->in_large_record = 1;
      } else {
        *a->lastlogsize = offset + size;
      }
    } else {
      *a->incomplete = 0;
      char* start = buffer;
      if (pattern) {
        if (0 != *a->in_large_record) {
          if (*a->p_count <= 0 || *a->s_count <= 0) return SUCCEED;
          // This end closes the record that was too long; its rest is not sent.
          *a->lastlogsize = offset + static_cast<uint64_t>(next - buffer);
          *a->in_large_record = 0;
          start = buffer + (next - buffer);
        }
        bool refused = false;
        const std::optional<size_t> done =
            search_records(a, &*pattern, buffer, static_cast<size_t>(start - buffer),
                           whole_records_size(buffer, size), offset, &refused, &record);
        if (refused) return stop_refused(fd, a);
        if (!done) return SUCCEED;
        start = buffer + *done;
        line_end = nullptr;
      }
      while (line_end != nullptr) {
        if (*a->p_count <= 0 || *a->s_count <= 0) return SUCCEED;
        const uint64_t following = offset + static_cast<uint64_t>(next - buffer);
        if (0 == *a->in_large_record) {
          if (!process_record(a, start, static_cast<size_t>(line_end - start), following)) {
            return stop_refused(fd, a);
          }
        } else {
          // This end closes the record that was too long; its rest is not sent.
          *a->lastlogsize = following;
          *a->in_large_record = 0;
        }
        start = buffer + (next - buffer);
        line_end = find_line_end(start, width, end, cr, lf, &next);
      }
      if (start < end) *a->incomplete = 1;
      if (file_seek(fd, *a->lastlogsize) < 0) return FAIL;
    }
    if (*a->p_count <= 0) return SUCCEED;
  }
}

namespace {

// 1 when the open file is the one the file list saw under its name (or nothing says which one it
// must be), 0 when the name has been given to another file since (then a->replaced is set), -1
// when the identity cannot be read. Reading a renamed file's successor at the renamed file's
// offset would skip or repeat lines.
int is_listed_file(int fd, const char* filename, LOG_READ_ARGS* a) {
  if (a->listed == nullptr || (1 != a->file_id_kind && 2 != a->file_id_kind)) return 1;
  uint64_t dev = a->listed->dev, ino_lo = a->listed->ino_lo, ino_hi = a->listed->ino_hi;
  if (SUCCEED != read_file_identity(fd, a->file_id_kind, &dev, &ino_lo, &ino_hi, filename)) {
    return -1;
  }
  if (dev == a->listed->dev && ino_lo == a->listed->ino_lo &&
      (1 == a->file_id_kind || ino_hi == a->listed->ino_hi)) {
    return 1;
  }
  yvn_log(LOG_LEVEL_DEBUG, "'%s' is no longer the file listed: it is read at the next check",
          filename);
  a->replaced = true;
  return 0;
}

// Reads the open file from where the item got to (its end with *skip_old, its start when it
// became smaller than that).
int read_from_progress(int fd, const char* filename, const YVN_STAT& st, LOG_READ_ARGS* a) {
  uint64_t start = *a->lastlogsize;
  if (0 != *a->skip_old) {
    start = st.size;
    yvn_log(LOG_LEVEL_DEBUG, "skipping old data in filename:'%s' to lastlogsize:%llu", filename,
            static_cast<unsigned long long>(start));
  }
  // A smaller file was truncated or replaced: it is read from its beginning, and a record too
  // long for the buffer that was being skipped belonged to the old content.
  if (start > st.size) {
    start = 0;
    *a->in_large_record = 0;
  }
  if (file_seek(fd, start) < 0) {
    yvn_log(LOG_LEVEL_WARNING, "cannot set position to %llu for '%s': %s",
            static_cast<unsigned long long>(start), filename, errno_text(errno));
    return FAIL;
  }
  *a->lastlogsize = start;
  *a->skip_old = 0;
  return read_log_records(fd, a);
}

// process_log from the open step on, for a file of status `st` with data after *lastlogsize.
int read_changed_file(const char* filename, const YVN_STAT& st, LOG_READ_ARGS* a) {
  std::string filter_error;
  if (SUCCEED != check_log_filter(*a->regexps, a->pattern, &filter_error)) {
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
  const int listed = is_listed_file(fd, filename, a);
  int rc = 0 == listed ? SUCCEED : FAIL;
  if (1 == listed) rc = read_from_progress(fd, filename, st, a);
  if (SUCCEED != close_file(fd)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot close file '%s': %s", filename, errno_text(errno));
    rc = FAIL;
  }
  return rc;
}

}  // namespace

int process_log(const char* filename, LOG_READ_ARGS* a) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() filename:'%s' lastlogsize:%llu mtime: %d", "process_log",
          filename, static_cast<unsigned long long>(*a->lastlogsize),
          a->mtime != nullptr ? *a->mtime : 0);
  int rc = FAIL;
  YVN_STAT st;
  if (0 != yvn_stat(filename, &st)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot stat '%s': %s", filename, errno_text(errno));
  } else {
    const int mtime_before = a->mtime != nullptr ? *a->mtime : 0;
    if (a->mtime != nullptr) *a->mtime = clamp_mtime(st.mtime);
    if (st.size == *a->lastlogsize) {
      // Nothing new. The file has been looked at, so what is written from now on is new data.
      *a->skip_old = 0;
      rc = SUCCEED;
    } else {
      rc = read_changed_file(filename, st, a);
      // The time was that of the file now under the name, not of the file listed.
      if (a->replaced && a->mtime != nullptr) *a->mtime = mtime_before;
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s() filename:'%s' lastlogsize:%llu mtime: %d ret:%s",
          "process_log", filename, static_cast<unsigned long long>(*a->lastlogsize),
          a->mtime != nullptr ? *a->mtime : 0, result_code_name(rc));
  return rc;
}

LOG_READ_ARGS log_read_args(uint64_t* lastlogsize, int* mtime, unsigned char* skip_old,
                            int* in_large_record, int* incomplete, const char* encoding,
                            const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                            const char* output_template, int* p_count, int* s_count,
                            PROCESS_VALUE_FUNC process_value, const char* server,
                            unsigned short port, const char* hostname, const char* key) {
  LOG_READ_ARGS args;
  args.lastlogsize = lastlogsize;
  args.mtime = mtime;
  args.skip_old = skip_old;
  args.in_large_record = in_large_record;
  args.incomplete = incomplete;
  args.encoding = encoding;
  args.regexps = &regexps;
  args.pattern = pattern;
  args.output_template = output_template;
  args.p_count = p_count;
  args.s_count = s_count;
  args.process_value = process_value;
  args.server = server;
  args.port = port;
  args.hostname = hostname;
  args.key = key;
  return args;
}

int process_log(const char* filename, uint64_t* lastlogsize, int* mtime, unsigned char* skip_old,
                int* in_large_record, int* incomplete, const char* encoding,
                const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                const char* output_template, int* p_count, int* s_count,
                PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                const char* hostname, const char* key) {
  LOG_READ_ARGS args = log_read_args(lastlogsize, mtime, skip_old, in_large_record, incomplete,
                                     encoding, regexps, pattern, output_template, p_count, s_count,
                                     process_value, server, port, hostname, key);
  return process_log(filename, &args);
}
