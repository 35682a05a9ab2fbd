// The file list of a log item: the one file of log[], the matching files of a logrt[] directory,
// in reading order, each with its head digest and file identity.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "yelvan_agent/logfiles/logfiles.h"
#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yvnbase/thread_object.h"
#include "yvncommon/common.h"
#include "yvncrypto/md5.h"
#include "yvnencoding/encoding.h"
#include "yvnencoding/encoding_platform.h"
#include "yvnlog/log.h"
#include "yvnregexp/regexp_engine.h"

namespace {

// The four type bits hold one value, not independent flags: a socket is 0xC000, which contains the
// bits of both a directory and a regular file. So the mode is masked and compared whole: 0x81A4
// gives 0x8000, a regular file.
constexpr unsigned S_TYPE_MASK = 0xF000;
constexpr unsigned S_TYPE_DIRECTORY = 0x4000;
constexpr unsigned S_TYPE_REGULAR = 0x8000;

// A path whose status cannot be read counts as no directory, which lets split_filename go on to a
// shorter prefix.
bool is_directory(const std::string& path) {
  YVN_STAT st;
  return 0 == yvn_stat(path.c_str(), &st) && (st.mode & S_TYPE_MASK) == S_TYPE_DIRECTORY;
}

// Fills in only what a status by name can tell. The identity and the digest come from
// identify_files, once the file is open.
LOGFILE_INFO new_logfile(const std::string& filename, const YVN_STAT& status) {
  LOGFILE_INFO file;
  file.filename = filename;
  file.mtime = clamp_mtime(status.mtime);
  file.size = status.size;
  return file;
}

bool same_entry(const LOGFILE_INFO& a, const LOGFILE_INFO& b) {
  return a.mtime == b.mtime && a.filename == b.filename;
}

void already_added(const std::string& filename) {
  yvn_log(LOG_LEVEL_WARNING, "%s() file '%s' already added", "add_logfile", filename.c_str());
}

// The files of each logrt[] item (by its file parameter) that could not be opened when its list
// was last taken, so that each is warned about once while it stays so. Per active-checks thread,
// like the items.
std::set<std::string>& unopenable_files(const char* item_filename) {
  static THREAD_OBJECT<std::map<std::string, std::set<std::string>>> by_item;
  return by_item.get()[item_filename];
}

// The files of a saved list by identity, to find a file that was not rewritten since.
class KNOWN_FILES {
 public:
  KNOWN_FILES(const std::vector<LOGFILE_INFO>* known, int file_id_kind) {
    if (known == nullptr || (1 != file_id_kind && 2 != file_id_kind)) return;
    for (const LOGFILE_INFO& f : *known) {
      if (f.md5size >= 0) by_identity_.emplace(key(f), &f);
    }
  }
  // The saved entry of the same identity whose size and times say it was not written to since.
  const LOGFILE_INFO* unchanged(const LOGFILE_INFO& f) const {
    const auto it = by_identity_.find(key(f));
    if (it == by_identity_.end()) return nullptr;
    const LOGFILE_INFO& k = *it->second;
    return k.size == f.size && k.mtime_ns == f.mtime_ns && k.ctime_ns == f.ctime_ns &&
                   k.btime_ns == f.btime_ns && k.mtime == f.mtime
               ? &k
               : nullptr;
  }

 private:
  static std::string key(const LOGFILE_INFO& f) {
    std::string k(24, '\0');
    memcpy(k.data(), &f.dev, 8);
    memcpy(k.data() + 8, &f.ino_lo, 8);
    memcpy(k.data() + 16, &f.ino_hi, 8);
    return k;
  }
  std::unordered_map<std::string, const LOGFILE_INFO*> by_identity_;
};

void take_digests(LOGFILE_INFO* file, const LOGFILE_INFO& from) {
  file->md5size = from.md5size;
  file->md5buf = from.md5buf;
  file->tail_size = from.tail_size;
  file->tail_md5 = from.tail_md5;
}

// The head digest and, for a file longer than its head, the digest of its last bytes.
int read_digests(int fd, LOGFILE_INFO* file) {
  file->md5size = file->size >= static_cast<uint64_t>(LOG_MD5_HEAD_SIZE)
                      ? LOG_MD5_HEAD_SIZE
                      : static_cast<int32_t>(file->size);
  if (SUCCEED != file_head_md5(fd, file->md5size, file->md5buf.data(), file->filename.c_str())) {
    return FAIL;
  }
  file->tail_size = file->size > static_cast<uint64_t>(LOG_MD5_HEAD_SIZE) ? LOG_MD5_HEAD_SIZE : 0;
  if (0 == file->tail_size) return SUCCEED;
  return file_range_md5(fd, file->size - file->tail_size, file->tail_size, file->tail_md5.data(),
                        file->filename.c_str());
}

// Identity, size, times and digests of every file of the list, all read from the open file: the
// list is not taken at one instant, and a name given to another file since its entry was read
// must not give an entry one file's size and another's head. A file that `known` holds unchanged
// keeps its digests, and is not opened when its entry's status already named it. FAIL when a file
// cannot be opened or closed (at once) or its status or digest cannot be read (after the others).
// With `unopenable` (logrt[]), a file that cannot be opened is left out of the list instead, with
// a warning the first time; FAIL only when no file is left.
int identify_files(std::vector<LOGFILE_INFO>* list, int file_id_kind, const KNOWN_FILES& known,
                   std::set<std::string>* unopenable) {
  int rc = SUCCEED;
  std::set<std::string> unopenable_now;
  std::vector<LOGFILE_INFO> opened;
  opened.reserve(list->size());
  const bool entries_identify = log_entry_status_identifies();
  for (LOGFILE_INFO& file : *list) {
    if (const LOGFILE_INFO* same = entries_identify ? known.unchanged(file) : nullptr) {
      take_digests(&file, *same);
      opened.push_back(std::move(file));
      continue;
    }
    const int fd = open_file_utf8(file.filename.c_str(), OPEN_READ_BINARY);
    if (fd == -1) {
      if (unopenable == nullptr || 0 == unopenable->count(file.filename)) {
        yvn_log(LOG_LEVEL_WARNING, "cannot open \"%s\"': %s", file.filename.c_str(),
                errno_text(errno));
      }
      if (unopenable == nullptr) return FAIL;
      unopenable_now.insert(file.filename);
      continue;
    }
    if (SUCCEED != read_open_file_status(fd, file_id_kind, &file)) {
      rc = FAIL;
    } else if (const LOGFILE_INFO* same = known.unchanged(file)) {
      take_digests(&file, *same);
    } else if (SUCCEED != read_digests(fd, &file)) {
      rc = FAIL;
    }
    if (SUCCEED != close_file(fd)) {
      yvn_log(LOG_LEVEL_WARNING, "cannot close file '%s': %s", file.filename.c_str(),
              errno_text(errno));
      return FAIL;
    }
    opened.push_back(std::move(file));
  }
  if (unopenable != nullptr) {
    // A file readable again, or gone, is warned about anew should it become unreadable.
    *unopenable = std::move(unopenable_now);
    if (opened.empty() && !unopenable->empty()) rc = FAIL;
  }
  *list = std::move(opened);
  // A file written to since its entry was read is ordered by its time now.
  std::stable_sort(list->begin(), list->end(), read_before);
  return rc;
}

// The MD5 digest of the next `size` bytes of the open file.
int read_md5(int fd, int32_t size, unsigned char* md5buf, const char* filename) {
  char bytes[LOG_MD5_HEAD_SIZE];
  size_t got = 0;
  while (got < static_cast<size_t>(size)) {
    const int64_t n = file_read(fd, bytes + got, static_cast<size_t>(size) - got);
    if (n <= 0) {
      yvn_log(LOG_LEVEL_WARNING, "cannot read %llu bytes from file \"%s\": %s",
              static_cast<unsigned long long>(size), filename,
              n < 0 ? errno_text(errno) : "end of file");
      return FAIL;
    }
    got += static_cast<size_t>(n);
  }
  MD5_STATE state;
  md5_init(&state);
  md5_append(&state, bytes, got);
  md5_finish(&state, md5buf);
  return SUCCEED;
}

int build_log_list(const char* filename, std::vector<LOGFILE_INFO>* list, int* file_id_kind) {
  YVN_STAT st;
  if (0 != yvn_stat(filename, &st)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot stat '%s': %s", filename, errno_text(errno));
    return FAIL;
  }
  if ((st.mode & S_TYPE_MASK) != S_TYPE_REGULAR) {
    yvn_log(LOG_LEVEL_WARNING, "'%s' is not a regular file, it cannot be used in log[] item",
            filename);
    return FAIL;
  }
  // An entry added here does not outlive a failure of the next call: build_logfile_list empties
  // the list on FAIL.
  add_logfile(list, filename, st);
  return detect_file_system(filename, file_id_kind);
}

int build_logrt_list(const char* filename, int mtime, std::vector<LOGFILE_INFO>* list,
                     int* file_id_kind) {
  std::string directory, format;
  if (SUCCEED != split_filename(filename, &directory, &format)) {
    yvn_log(LOG_LEVEL_WARNING, "filename '%s' does not contain a valid directory and/or format",
            filename);
    return FAIL;
  }
  REGEXP_CACHE_SLOT slot;
  if (REGEXP_BAD_PATTERN == regexp_exec(&slot, "", format.c_str(), REGEXP_NOSUB, nullptr, 0)) {
    yvn_log(LOG_LEVEL_WARNING,
            "Cannot compile a regexp describing filename pattern '%s' for a logrt[] item. "
            "Error: %s",
            format.c_str(), regexp_compile_error(format.c_str(), REGEXP_NOSUB).c_str());
    return FAIL;
  }
  if (SUCCEED != scan_log_directory(directory, mtime, &slot, format, file_id_kind, list)) {
    return FAIL;
  }
  if (list->empty()) {
    yvn_log(LOG_LEVEL_WARNING,
            "there are no files matching \"%s\" in \"%s\" or insufficient access rights",
            format.c_str(), directory.c_str());
  }
  return SUCCEED;
}

}  // namespace

bool read_before(const LOGFILE_INFO& a, const LOGFILE_INFO& b) {
  if (a.mtime != b.mtime) return a.mtime < b.mtime;
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
  if (a.btime_ns != b.btime_ns) return a.btime_ns < b.btime_ns;
  return a.filename.compare(b.filename) > 0;
}

int build_logfile_list(int is_logrt, const char* filename, int mtime,
                       std::vector<LOGFILE_INFO>* list, int* file_id_kind,
                       const std::vector<LOGFILE_INFO>* known) {
  int rc = 0 == is_logrt ? build_log_list(filename, list, file_id_kind)
                         : build_logrt_list(filename, mtime, list, file_id_kind);
  // One unreadable file of a logrt[] item (a rotated log only its owner may read) must not stop
  // the reading of the others.
  if (SUCCEED == rc) {
    rc = identify_files(list, *file_id_kind, KNOWN_FILES(known, *file_id_kind),
                        0 != is_logrt ? &unopenable_files(filename) : nullptr);
  }
  if (SUCCEED != rc) free_logfile_list(list);
  return rc;
}

// `delimiter` is an index, and the character there stays at the end of part1: "/var/log/app.log"
// with 8 gives "/var/log/" and "app.log". `text` must not be the string part1 points to, since
// part1 is assigned before part2 is cut from it.
int split_string(const std::string& text, size_t delimiter, std::string* part1,
                 std::string* part2) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() str:'%s' del:'%s'", "split_string", text.c_str(),
          delimiter < text.size() ? text.c_str() + delimiter : "");
  // A delimiter in the last place is refused too, as part2 would be empty. Both parts are then
  // left as they were.
  if (delimiter + 1 >= text.size()) {
    yvn_log(LOG_LEVEL_DEBUG, "%s() cannot proceed: delimiter is out of range", "split_string");
    return FAIL;
  }
  *part1 = text.substr(0, delimiter + 1);
  *part2 = text.substr(delimiter + 1);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s part1:'%s' part2:'%s'", "split_string",
          result_code_name(SUCCEED), part1->c_str(), part2->c_str());
  return SUCCEED;
}

int split_filename(const char* filename, std::string* directory, std::string* format) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() filename:'%s'", "split_filename",
          filename != nullptr ? filename : "NULL");
  int rc = FAIL;
  if (filename == nullptr || *filename == '\0') {
    yvn_log(LOG_LEVEL_WARNING, "cannot split empty path");
  } else {
    const std::string text(filename);
    const char separator = log_path_separator();
    // The test comes before the decrement, so index 0 is still visited and the unsigned counter
    // does not wrap inside the loop.
    for (size_t i = text.size(); i-- > 0;) {
      if (text[i] != separator) continue;
      yvn_log(LOG_LEVEL_DEBUG, "%s() %s", "split_filename", filename);
      // The field width puts the caret under the separator in the line logged just before: index 8
      // gives width 9.
      yvn_log(LOG_LEVEL_DEBUG, "%s() %*s", "split_filename", static_cast<int>(i + 1), "^");
      std::string dir, rest;
      // This fails when the path ends with a separator. Going on to the left would take
      // "/var/log/" as directory "/var/" with the format "log/".
      if (SUCCEED != split_string(text, i, &dir, &rest)) {
        yvn_log(LOG_LEVEL_WARNING, "cannot split '%s'", filename);
        break;
      }
      if (dir.size() > LOG_DIRECTORY_MAX) {
        yvn_log(LOG_LEVEL_WARNING, "cannot proceed: directory path is too long");
        break;
      }
      // Some systems refuse the status of a directory named with its trailing separator.
      if (is_directory(dir) || (dir.size() > 1 && is_directory(dir.substr(0, dir.size() - 1)))) {
        *directory = std::move(dir);
        *format = std::move(rest);
        rc = SUCCEED;
        break;
      }
      yvn_log(LOG_LEVEL_DEBUG, "cannot find directory '%s'", dir.c_str());
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s directory:'%s' format:'%s'", "split_filename",
          result_code_name(rc), SUCCEED == rc ? directory->c_str() : "",
          SUCCEED == rc ? format->c_str() : "");
  return rc;
}

int scan_log_directory(const std::string& directory, int mtime, REGEXP_CACHE_SLOT* slot,
                       const std::string& format, int* file_id_kind,
                       std::vector<LOGFILE_INFO>* list) {
  std::vector<std::string> names;
  if (SUCCEED != list_log_directory(directory, &names)) return FAIL;
  // The kind is detected once, for the directory, and then serves for every file found in it.
  if (SUCCEED != detect_file_system(directory.c_str(), file_id_kind)) return FAIL;
  // Entries are gathered first and put in order once: thousands of files would otherwise cost
  // an insertion each.
  std::vector<LOGFILE_INFO> entries;
  // The swap below hands this reserved storage to *list, so the push_back calls at the end need no
  // reallocation; `entries` takes over what the list already held, to be ordered together with the
  // new files.
  entries.reserve(list->size() + names.size());
  entries.swap(*list);
  for (const std::string& name : names) {
    check_log_directory_entry(directory, name, mtime, slot, format, &entries);
  }
  std::stable_sort(entries.begin(), entries.end(), read_before);
  for (LOGFILE_INFO& file : entries) {
    // The comparison is with the last entry kept, not with the previous element of `entries`,
    // whose name may have been moved away.
    if (!list->empty() && same_entry(list->back(), file)) {
      already_added(file.filename);
      continue;
    }
    list->push_back(std::move(file));
  }
  return SUCCEED;
}

void check_log_directory_entry(const std::string& directory, const std::string& entry, int mtime,
                               REGEXP_CACHE_SLOT* slot, const std::string& format,
                               std::vector<LOGFILE_INFO>* list) {
  // The name first: in a directory of many files the others cost no system call.
  if (REGEXP_MATCHED !=
      regexp_exec(slot, entry.c_str(), format.c_str(), REGEXP_NOSUB, nullptr, 0)) {
    return;
  }
  LOGFILE_INFO file;
  file.filename = directory + entry;
  unsigned mode = 0;
  if (0 != read_log_entry_status(file.filename, &mode, &file)) {
    yvn_log(LOG_LEVEL_DEBUG, "cannot process entry '%s': %s", file.filename.c_str(),
            errno_text(errno));
    return;
  }
  // scan_log_directory puts the entries in order.
  if ((mode & S_TYPE_MASK) == S_TYPE_REGULAR && file.mtime >= mtime) {
    list->push_back(std::move(file));
  }
}

// Keeps the list in read_before order and expects it to be so already, as the position is found by
// binary search.
void add_logfile(std::vector<LOGFILE_INFO>* list, const std::string& filename,
                 const YVN_STAT& status) {
  const int32_t mtime = clamp_mtime(status.mtime);
  yvn_log(LOG_LEVEL_DEBUG, "In %s() filename:'%s' mtime:%d size:%llu", "add_logfile",
          filename.c_str(), mtime, static_cast<unsigned long long>(status.size));
  // Growing comes before the search, because a reallocation would invalidate the position found.
  if (list->size() == list->capacity()) {
    list->reserve(list->capacity() + LOGFILES_GROWTH);
    yvn_log(LOG_LEVEL_DEBUG, "%s() logfiles:%p logfiles_alloc:%d", "add_logfile",
            static_cast<void*>(list->data()), static_cast<int>(list->capacity()));
  }
  LOGFILE_INFO file = new_logfile(filename, status);
  // The position is after any equivalent entry, so a duplicate can only be right before it: adding
  // "b" to "b", "a" of the same time gives position 1, and entry 0 is the duplicate.
  const auto it = std::upper_bound(list->begin(), list->end(), file, read_before);
  if (it != list->begin() && same_entry(*(it - 1), file)) {
    already_added(filename);
    return;
  }
  list->insert(it, std::move(file));
  yvn_log(LOG_LEVEL_DEBUG, "End of %s()", "add_logfile");
}

int file_head_md5(int fd, int32_t md5size, unsigned char* md5buf, const char* filename) {
  return file_range_md5(fd, 0, md5size, md5buf, filename);
}

int file_range_md5(int fd, uint64_t offset, int32_t size, unsigned char* md5buf,
                   const char* filename) {
  if (size < 0 || size > LOG_MD5_HEAD_SIZE) return FAIL;
  if (file_seek(fd, offset) < 0) {
    yvn_log(LOG_LEVEL_WARNING, "cannot set position to %llu for file \"%s\": %s",
            static_cast<unsigned long long>(offset), filename, errno_text(errno));
    return FAIL;
  }
  return read_md5(fd, size, md5buf, filename);
}

int same_file_bytes(const LOGFILE_INFO& a, const LOGFILE_INFO& b, uint64_t from, uint64_t to) {
  const int fa = open_file_utf8(a.filename.c_str(), OPEN_READ_BINARY);
  const int fb = fa == -1 ? -1 : open_file_utf8(b.filename.c_str(), OPEN_READ_BINARY);
  int rc = -1;
  if (fb != -1 && file_seek(fa, from) >= 0 && file_seek(fb, from) >= 0) {
    constexpr size_t CHUNK = 65536;
    std::vector<char> bytes_a(CHUNK), bytes_b(CHUNK);
    rc = 1;
    for (uint64_t at = from; rc == 1 && at < to;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, to - at));
      const int64_t got_a = file_read(fa, bytes_a.data(), want);
      const int64_t got_b = file_read(fb, bytes_b.data(), want);
      if (got_a <= 0 || got_b <= 0) {
        rc = -1;
      } else {
        const size_t both = static_cast<size_t>(std::min(got_a, got_b));
        if (0 != memcmp(bytes_a.data(), bytes_b.data(), both)) rc = 0;
        at += both;
        if (got_a != got_b && (file_seek(fa, at) < 0 || file_seek(fb, at) < 0)) rc = -1;
      }
    }
  }
  if (fb != -1) close_file(fb);
  if (fa != -1) close_file(fa);
  return rc;
}

int file_range_md5_is(const std::string& filename, uint64_t offset, int32_t size,
                      const std::array<unsigned char, 16>& expected) {
  const int fd = open_file_utf8(filename.c_str(), OPEN_READ_BINARY);
  if (fd == -1) {
    yvn_log(LOG_LEVEL_WARNING, "cannot open \"%s\"': %s", filename.c_str(), errno_text(errno));
    return -1;
  }
  std::array<unsigned char, 16> digest{};
  int rc = SUCCEED == file_range_md5(fd, offset, size, digest.data(), filename.c_str())
               ? (digest == expected ? 1 : 0)
               : -1;
  if (SUCCEED != close_file(fd)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot close file '%s': %s", filename.c_str(), errno_text(errno));
    rc = -1;
  }
  return rc;
}

int holds_tail_of(const LOGFILE_INFO& o, const LOGFILE_INFO& n) {
  if (o.tail_size <= 0 || n.size < o.size) return 1;
  return file_range_md5_is(n.filename, o.size - o.tail_size, o.tail_size, o.tail_md5);
}

void dump_logfile_list(const std::vector<LOGFILE_INFO>& list) {
  int nr = 0;
  for (const LOGFILE_INFO& f : list) {
    yvn_log(LOG_LEVEL_DEBUG,
            "   nr:%d filename:'%s' mtime:%d size:%llu processed_size:%llu seq:%d incomplete:%d "
            "dev:%llu ino_hi:%llu ino_lo:%llu md5size:%d md5buf:%s",
            nr++, f.filename.c_str(), f.mtime, static_cast<unsigned long long>(f.size),
            static_cast<unsigned long long>(f.processed_size), f.seq, f.incomplete,
            static_cast<unsigned long long>(f.dev), static_cast<unsigned long long>(f.ino_hi),
            static_cast<unsigned long long>(f.ino_lo), f.md5size, md5_hex(f.md5buf.data()).c_str());
  }
}

// Clearing alone keeps the vector's capacity; the second call asks for that memory back. The list
// can be filled again afterwards.
void free_logfile_list(std::vector<LOGFILE_INFO>* list) {
  list->clear();
  list->shrink_to_fit();
}
