// Rotation tracking of log items: the old-to-new matrix between the saved and the new file list,
// making it one-to-one, carrying over the progress and the walk over the files.
#include "yelvan_agent/logfiles/logrt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "yelvan_agent/logfiles/log_reader.h"
#include "yvncommon/common.h"
#include "yvncommon/time.h"
#include "yvnencoding/encoding.h"
#include "yvnlog/log.h"

namespace {

// How many times a list is taken at most before reading waits for the next check.
constexpr int LIST_TAKES_MAX = 4;
// How many checks a new file that looks like a copy of the file being read is left unread.
constexpr int32_t COPY_WAITS_MAX = 10;

void cross_out(OLD2NEW* m, int row, int col, const std::vector<char>& row_marks,
               const std::vector<char>& col_marks) {
  const std::vector<int> in_row = m->row_cells[row];
  for (int c : in_row) {
    if (c != col && 0 == col_marks[c]) m->clear(row, c);
  }
  const std::vector<int> in_col = m->col_cells[col];
  for (int r : in_col) {
    if (r != row && 0 == row_marks[r]) m->clear(r, col);
  }
}

// The columns whose files could be the same as a saved file by their identity, by identity.
struct IDENTITY_KEY {
  uint64_t dev, ino_lo, ino_hi;
  bool operator==(const IDENTITY_KEY&) const = default;
};
struct IDENTITY_HASH {
  size_t operator()(const IDENTITY_KEY& k) const {
    return std::hash<uint64_t>()(k.dev * 0x9E3779B97F4A7C15u ^ k.ino_lo ^ (k.ino_hi << 1));
  }
};
IDENTITY_KEY identity_of(const LOGFILE_INFO& f, int file_id_kind) {
  return {f.dev, f.ino_lo, 2 == file_id_kind ? f.ino_hi : 0};
}

// The saved file dealt with last (the first of equal seq), or -1 for an empty list.
int last_dealt_with(const std::vector<LOGFILE_INFO>& files) {
  int found = -1;
  for (int i = 0; i < static_cast<int>(files.size()); i++) {
    if (found == -1 || files[i].seq > files[found].seq) found = i;
  }
  return found;
}

// 1 when `file` begins with all that `prefix` held, by size, head digest and the digest of the
// bytes before `prefix`'s size: a copy's time is when it was made (a plain copy does not keep its
// original's), and the time rules would refuse the copy of a file that had not grown since it was
// read. A new log that begins with the old one's header and has grown to its size differs from it
// only in its last bytes. 0 when not, -1 when `file` cannot be read.
int holds_content_of(const LOGFILE_INFO& prefix, const LOGFILE_INFO& file) {
  LOGFILE_INFO earlier = prefix;
  earlier.mtime = std::min(earlier.mtime, file.mtime);
  if (earlier.size == file.size) earlier.mtime = file.mtime;
  const int same = is_same_file(earlier, file, 0);
  return 1 == same && file.size == prefix.size ? holds_tail_of(prefix, file) : same;
}

// A new file is free for the copy rule when no saved file claims it, or only one that was left
// unread at its checks so far because it looked like a copy in the making.
bool free_for_copy(const OLD2NEW& m, const std::vector<LOGFILE_INFO>& old_files, int col) {
  const std::vector<int>& rows = m.col_cells[col];
  if (rows.empty()) return true;
  const LOGFILE_INFO& claimer = old_files[rows.front()];
  return rows.size() == 1 && 0 != claimer.waits_as_copy && 0 == claimer.processed_size;
}

// Whether new file `n`, which waited as a copy in the making, is the copy of saved file `o` made
// before `o` grew further and was truncated: it holds less than was read of `o`, so the content
// rules cannot find it, but it begins with `o`'s head and is no longer than what was read.
bool partial_copy_of(const LOGFILE_INFO& o, const LOGFILE_INFO& n, bool waited) {
  return waited && n.md5size > 0 && n.md5size == o.md5size && n.md5buf == o.md5buf &&
         n.size <= o.processed_size;
}

// A file copied before its original was truncated carries the original's content under a new
// file index: a saved file with progress that has no counterpart may be found by the content rules
// alone among the new files nobody claimed (or a copy in the making of it holding less than was
// read of it). The file read last chooses first; the others follow, since a list taken while files
// were renamed can leave another file's walk out of order.
void map_copy(OLD2NEW* m, const std::vector<LOGFILE_INFO>& old_files,
              const std::vector<LOGFILE_INFO>& new_files, int row) {
  if (old_files[row].processed_size == 0 || -1 != first_mapped_file(*m, row)) return;
  for (int c = 0; c < m->cols; c++) {
    if (!free_for_copy(*m, old_files, c)) continue;
    const bool waited = !m->col_cells[c].empty();
    if (!partial_copy_of(old_files[row], new_files[c], waited) &&
        1 != holds_content_of(old_files[row], new_files[c])) {
      continue;
    }
    yvn_log(LOG_LEVEL_DEBUG, "process_logrt() '%s' continues in its copy '%s'",
            old_files[row].filename.c_str(), new_files[c].filename.c_str());
    if (!m->col_cells[c].empty()) m->clear(m->col_cells[c].front(), c);
    m->set(row, c);
    return;
  }
}

void map_copies(OLD2NEW* m, const std::vector<LOGFILE_INFO>& old_files,
                const std::vector<LOGFILE_INFO>& new_files, int last) {
  if (last >= 0) map_copy(m, old_files, new_files, last);
  for (int r = 0; r < static_cast<int>(old_files.size()); r++) {
    if (r != last) map_copy(m, old_files, new_files, r);
  }
}

// The saved files kept from the check before sit at the end of the saved list. They are matched
// only after the others and only to new files nobody else claimed, so that they never change how
// the files that were seen map.
int match_saved_files(OLD2NEW* m, const std::vector<LOGFILE_INFO>& old_files,
                      const std::vector<LOGFILE_INFO>& new_files, int file_id_kind) {
  int seen = static_cast<int>(old_files.size());
  while (seen > 0 && LOGFILE_KEPT == old_files[seen - 1].missed) seen--;
  const int rows = static_cast<int>(old_files.size());
  if (seen < rows) {
    const std::vector<LOGFILE_INFO> seen_files(old_files.begin(), old_files.begin() + seen);
    if (SUCCEED != setup_old2new(m, seen_files, new_files, file_id_kind)) return FAIL;
  } else if (SUCCEED != setup_old2new(m, old_files, new_files, file_id_kind)) {
    return FAIL;
  }
  if (m->rows > 1 || m->cols > 1) resolve_old2new(m);
  m->rows = rows;
  m->row_cells.resize(static_cast<size_t>(rows));
  for (int r = seen; r < rows; r++) {
    for (int c = 0; c < m->cols; c++) {
      if (!m->col_cells[c].empty()) continue;
      const int same = is_same_file(old_files[r], new_files[c], file_id_kind);
      if (-1 == same) return FAIL;
      if (1 == same) {
        m->set(r, c);
        break;
      }
    }
  }
  return SUCCEED;
}

// The saved files with progress that have no counterpart and were seen at the check before: a
// list is not taken at one instant, so a file renamed or copied meanwhile can be left out of one
// list and be back in the next with its progress unknown.
std::vector<int> missing_saved_files(const OLD2NEW& m, const std::vector<LOGFILE_INFO>& old_files) {
  std::vector<int> missing;
  for (int r = 0; r < static_cast<int>(old_files.size()); r++) {
    const LOGFILE_INFO& o = old_files[r];
    if (0 == o.missed && 0 != o.processed_size && -1 == first_mapped_file(m, r)) {
      missing.push_back(r);
    }
  }
  return missing;
}

// The missing saved files as they are kept one more check.
std::vector<LOGFILE_INFO> kept_files(const std::vector<LOGFILE_INFO>& old_files,
                                     const std::vector<int>& missing) {
  std::vector<LOGFILE_INFO> kept;
  for (int r : missing) {
    LOGFILE_INFO f = old_files[r];
    f.missed = LOGFILE_KEPT;
    f.seq = 0;
    kept.push_back(std::move(f));
  }
  return kept;
}

// The same files with the same status, digests and identities, in the same order.
bool same_lists(const std::vector<LOGFILE_INFO>& a, const std::vector<LOGFILE_INFO>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const LOGFILE_INFO& x, const LOGFILE_INFO& y) {
                      return x.filename == y.filename && x.mtime == y.mtime && x.size == y.size &&
                             x.dev == y.dev && x.ino_lo == y.ino_lo && x.ino_hi == y.ino_hi &&
                             x.md5size == y.md5size && x.md5buf == y.md5buf;
                    });
}

bool reading_waited_last_check(const std::vector<LOGFILE_INFO>& old_files) {
  return std::any_of(old_files.begin(), old_files.end(),
                     [](const LOGFILE_INFO& f) { return LOGFILE_WAITED_FOR == f.missed; });
}

// The saved list stays as it is for the next check, with the files reading waits for marked.
void wait_for_missing_files(std::vector<LOGFILE_INFO>* old_files, const std::vector<int>& missing) {
  for (int r : missing) {
    LOGFILE_INFO& f = (*old_files)[r];
    f.missed = LOGFILE_WAITED_FOR;
    yvn_log(LOG_LEVEL_DEBUG,
            "process_logrt() '%s' is missing while the directory changes: reading waits for the "
            "next check",
            f.filename.c_str());
  }
}

// A file of the new list that a saved file was found in (not one waiting as a copy itself).
bool is_known(const OLD2NEW& m, const std::vector<LOGFILE_INFO>& files, int col) {
  return !m.col_cells[col].empty() && 0 == files[col].waits_as_copy;
}

// Whether new file `c` holds nothing but the head of a known file: 1 (the file is *original), 0,
// or -1 when a known file it may copy cannot be compared (it changed since it was listed, as a log
// truncated meanwhile, or cannot be read). Any known file of at least the digest's size is
// compared by its digest alone; a shorter file only with the file reading goes on in and the
// newest known file (the log being written), whose heads are read for it.
int looks_like_copy(const OLD2NEW& m, const std::vector<LOGFILE_INFO>& files, int c, int start_idx,
                    int* original) {
  const LOGFILE_INFO& f = files[c];
  std::vector<int> candidates;
  if (LOG_MD5_HEAD_SIZE == f.md5size) {
    for (int d = 0; d < static_cast<int>(files.size()); d++) {
      if (files[d].md5size == f.md5size) candidates.push_back(d);
    }
  } else {
    int newest = -1;
    for (int d = static_cast<int>(files.size()) - 1; d >= 0 && newest < 0; d--) {
      if (is_known(m, files, d)) newest = d;
    }
    candidates = {start_idx, newest};
  }
  int rc = 0;
  for (int d : candidates) {
    if (d < 0 || d >= static_cast<int>(files.size()) || d == c || !is_known(m, files, d)) continue;
    const int same = holds_content_of(f, files[d]);
    if (1 == same) {
      *original = d;
      return 1;
    }
    if (-1 == same) rc = -1;
  }
  return rc;
}

// The new files not to read at this check: copies of a file being read that are still being
// made. Copy-then-truncate and copy-then-replace rotations copy the log being written; until the
// original is truncated or replaced, the copy holds nothing but what the original holds, and
// reading both would send it twice. At the check after, the copy rule finds the copy for its
// original. A new file that merely starts as a known file does is read once it no longer looks
// like its copy, or after COPY_WAITS_MAX checks. A file that cannot be compared with a known file
// (truncated after the list was taken, most often just after it was copied) waits for the next
// check, whose list tells.
std::vector<char> copies_in_the_making(const OLD2NEW& m, std::vector<LOGFILE_INFO>* files,
                                       int start_idx) {
  std::vector<char> waiting(files->size(), 0);
  for (int c = 0; c < static_cast<int>(files->size()); c++) {
    LOGFILE_INFO& f = (*files)[c];
    if (0 != f.processed_size || 0 != f.seq || 0 != f.incomplete ||
        f.waits_as_copy >= COPY_WAITS_MAX || is_known(m, *files, c)) {
      continue;
    }
    int original = -1;
    const int copy = looks_like_copy(m, *files, c, start_idx, &original);
    if (0 == copy) continue;
    // A copy holds nothing but the bytes of its original at the same offsets; a file that only
    // begins as it does (a header every log of the application starts with) is read at once. The
    // bytes compared at an earlier check are not compared again.
    if (1 == copy && f.size > f.copy_verified) {
      const int same = same_file_bytes(f, (*files)[original], f.copy_verified, f.size);
      if (0 == same) continue;
      if (1 == same) f.copy_verified = f.size;
    }
    if (1 == copy) {
      yvn_log(LOG_LEVEL_DEBUG,
              "process_logrt() '%s' may be a copy of '%s' in the making: not read yet",
              f.filename.c_str(), (*files)[original].filename.c_str());
    } else {
      yvn_log(LOG_LEVEL_DEBUG,
              "process_logrt() '%s' cannot be compared with a file it may copy: not read yet",
              f.filename.c_str());
    }
    f.waits_as_copy++;
    waiting[c] = 1;
  }
  return waiting;
}

void dump_lists(const std::vector<LOGFILE_INFO>& old_files,
                const std::vector<LOGFILE_INFO>& new_files, int mtime, uint64_t lastlogsize,
                int start_idx) {
  yvn_log(LOG_LEVEL_DEBUG, "process_logrt() old file list:");
  if (old_files.empty()) yvn_log(LOG_LEVEL_DEBUG, "   file list empty");
  dump_logfile_list(old_files);
  yvn_log(LOG_LEVEL_DEBUG,
          "process_logrt() new file list: (mtime:%d lastlogsize:%llu start_idx:%d)", mtime,
          static_cast<unsigned long long>(lastlogsize), start_idx);
  if (new_files.empty()) yvn_log(LOG_LEVEL_DEBUG, "   file list empty");
  dump_logfile_list(new_files);
}

}  // namespace

int carry_over_progress(OLD2NEW* matrix, const std::vector<LOGFILE_INFO>& old_files,
                        std::vector<LOGFILE_INFO>* new_files, int start_idx, int* seq,
                        uint64_t* lastlogsize, bool* moved) {
  map_copies(matrix, old_files, *new_files, last_dealt_with(old_files));
  const OLD2NEW& m = *matrix;
  for (int i = 0; i < static_cast<int>(old_files.size()); i++) {
    const LOGFILE_INFO& o = old_files[i];
    const int j = first_mapped_file(m, i);
    if (j == -1) continue;
    LOGFILE_INFO& n = (*new_files)[j];
    // Only a file not read yet can still be waiting as a copy.
    if (0 == o.processed_size) {
      n.waits_as_copy = o.waits_as_copy;
      n.copy_verified = o.copy_verified;
    }
    // A copy that holds less than was read of its original is read to its end already.
    if (0 != o.processed_size && 0 == o.incomplete) {
      if (o.size == o.processed_size && n.size == o.processed_size) {
        n.processed_size = n.size;
        n.seq = (*seq)++;
      } else {
        n.processed_size = std::min(o.processed_size, n.size);
      }
    } else if (1 == o.incomplete) {
      n.incomplete = o.size >= n.size ? 1 : 0;
      n.processed_size = std::min(o.processed_size, n.size);
    }
  }
  const int last = last_dealt_with(old_files);
  if (last != -1 && old_files[last].seq > 0) {
    const int j = first_mapped_file(m, last);
    if (j == -1) {
      *lastlogsize = 0;
      *moved = true;
      return 0;
    }
    return j;
  }
  return start_idx;
}

void OLD2NEW::reset(int r, int c) {
  rows = r;
  cols = c;
  row_cells.assign(static_cast<size_t>(r), {});
  col_cells.assign(static_cast<size_t>(c), {});
}

bool OLD2NEW::at(int r, int c) const {
  const std::vector<int>& cells = row_cells[r];
  return std::binary_search(cells.begin(), cells.end(), c);
}

void OLD2NEW::set(int r, int c) {
  if (at(r, c)) return;
  std::vector<int>& in_row = row_cells[r];
  in_row.insert(std::lower_bound(in_row.begin(), in_row.end(), c), c);
  std::vector<int>& in_col = col_cells[c];
  in_col.insert(std::lower_bound(in_col.begin(), in_col.end(), r), r);
}

void OLD2NEW::clear(int r, int c) {
  std::vector<int>& in_row = row_cells[r];
  in_row.erase(std::remove(in_row.begin(), in_row.end(), c), in_row.end());
  std::vector<int>& in_col = col_cells[c];
  in_col.erase(std::remove(in_col.begin(), in_col.end(), r), in_col.end());
}

OLD2NEW old2new_from_text(int rows, int cols, const std::string& text) {
  OLD2NEW m;
  m.reset(rows, cols);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      const size_t cell = static_cast<size_t>(r) * cols + c;
      if (cell < text.size() && text[cell] == '1') m.set(r, c);
    }
  }
  return m;
}

std::string old2new_text(const OLD2NEW& m) {
  std::string text(static_cast<size_t>(m.rows) * m.cols, '0');
  for (int r = 0; r < m.rows; r++) {
    for (int c : m.row_cells[r]) text[static_cast<size_t>(r) * m.cols + c] = '1';
  }
  return text;
}

int first_mapped_file(const OLD2NEW& m, int row) {
  return m.row_cells[row].empty() ? -1 : m.row_cells[row].front();
}

int is_same_file(const LOGFILE_INFO& o, const LOGFILE_INFO& n, int file_id_kind) {
  if (1 == file_id_kind || 2 == file_id_kind) {
    if (o.ino_lo != n.ino_lo || o.dev != n.dev) return 0;
    if (2 == file_id_kind && o.ino_hi != n.ino_hi) return 0;
  }
  if (o.mtime > n.mtime) return 0;
  if (o.size > n.size) return 0;
  if (o.size == n.size && o.mtime < n.mtime) return 0;
  if (-1 == o.md5size || -1 == n.md5size || o.md5size > n.md5size) return 0;
  if (o.md5size == n.md5size) {
    if (o.md5buf != n.md5buf) return 0;
    // A file truncated and written again with the same head, grown past the old size before it
    // was listed again, shows itself in the bytes that were last before that size.
    return n.size > o.size ? holds_tail_of(o, n) : 1;
  }
  if (o.md5size <= 0) return 1;
  return file_range_md5_is(n.filename, 0, o.md5size, o.md5buf);
}

int setup_old2new(OLD2NEW* matrix, const std::vector<LOGFILE_INFO>& old_files,
                  const std::vector<LOGFILE_INFO>& new_files, int file_id_kind) {
  const int rows = static_cast<int>(old_files.size());
  const int cols = static_cast<int>(new_files.size());
  matrix->reset(rows, cols);
  const auto compare = [&](int r, int c) {
    const int same = is_same_file(old_files[r], new_files[c], file_id_kind);
    if (1 == same) matrix->set(r, c);
    return same;
  };
  if (SUCCEED == log_level_enabled(LOG_LEVEL_DEBUG)) {
    for (int r = 0; r < rows; r++) {
      for (int c = 0; c < cols; c++) {
        const int same = compare(r, c);
        if (-1 == same) return FAIL;
        yvn_log(LOG_LEVEL_DEBUG, "setup_old2new: is_same_file(%s, %s) = %c",
                old_files[r].filename.c_str(), new_files[c].filename.c_str(),
                1 == same ? '1' : '0');
      }
    }
    return SUCCEED;
  }
  if (1 != file_id_kind && 2 != file_id_kind) {
    for (int r = 0; r < rows; r++) {
      for (int c = 0; c < cols; c++) {
        if (-1 == compare(r, c)) return FAIL;
      }
    }
    return SUCCEED;
  }
  // Files of different identity are different files: only files of equal identity are compared.
  std::unordered_map<IDENTITY_KEY, std::vector<int>, IDENTITY_HASH> by_identity;
  for (int c = 0; c < cols; c++) by_identity[identity_of(new_files[c], file_id_kind)].push_back(c);
  for (int r = 0; r < rows; r++) {
    const auto it = by_identity.find(identity_of(old_files[r], file_id_kind));
    if (it == by_identity.end()) continue;
    for (int c : it->second) {
      if (-1 == compare(r, c)) return FAIL;
    }
  }
  return SUCCEED;
}

void resolve_old2new(OLD2NEW* m) {
  const int rows = m->rows, cols = m->cols;
  bool unique = true;
  for (int r = 0; unique && r < rows; r++) unique = m->row_cells[r].size() <= 1;
  for (int c = 0; unique && c < cols; c++) unique = m->col_cells[c].size() <= 1;
  if (unique) return;
  yvn_log(LOG_LEVEL_DEBUG, "resolve_old2new(): non-unique mapping");
  std::vector<char> row_marks(rows, 0), col_marks(cols, 0);
  for (int r = 0; r < rows; r++) {
    if (1 != m->row_cells[r].size()) continue;
    const int c = m->row_cells[r].front();
    if (1 == m->col_cells[c].size()) row_marks[r] = col_marks[c] = 1;
  }
  const auto choose = [&](int r, auto first, auto last) {
    for (auto it = first; it != last; ++it) {
      if (0 == col_marks[*it]) {
        cross_out(m, r, *it, row_marks, col_marks);
        return;
      }
    }
  };
  if (rows <= cols) {
    for (int r = 0; r < rows; r++) {
      if (0 != row_marks[r]) continue;
      const std::vector<int> cells = m->row_cells[r];
      choose(r, cells.begin(), cells.end());
    }
  } else {
    for (int r = rows - 1; r >= 0; r--) {
      if (0 != row_marks[r]) continue;
      const std::vector<int> cells = m->row_cells[r];
      choose(r, cells.rbegin(), cells.rend());
    }
  }
}

LIST_TAKE_RESULT take_logfile_list(const LOGFILE_LIST_BUILDER& build, int is_logrt,
                                   const int* file_id_kind, std::vector<LOGFILE_INFO>* saved,
                                   std::vector<LOGFILE_INFO>* files, OLD2NEW* matrix) {
  // A list is not taken at one instant: a saved file with progress that is missing from it may
  // have been in flight (renamed, copied) while the directory was read, and would come back
  // unknown. The list is taken again until two takes agree: a file missing from a list the
  // directory holds still to is gone (and kept one more check, should it come back). While the
  // directory keeps changing nothing is read at this check, since reading the newer files first
  // would send lines out of order; only every other check waits, so a directory that never holds
  // still is still read.
  //
  // The files are compared after the list was taken: one truncated or removed meanwhile cannot be
  // compared as listed, and the list is taken again. Only a list whose files cannot be compared at
  // every take is a failure.
  std::vector<LOGFILE_INFO> previous;
  for (int take = 1;; take++) {
    files->clear();
    if (SUCCEED != build(files)) return LIST_TAKE_FAILED;
    if (files->empty()) return LIST_TAKE_EMPTY;
    if (saved->empty()) return LIST_TAKE_READ;
    if (SUCCEED != match_saved_files(matrix, *saved, *files, *file_id_kind)) {
      if (take == LIST_TAKES_MAX) return LIST_TAKE_FAILED;
      yvn_log(LOG_LEVEL_DEBUG,
              "process_logrt() a file cannot be compared: the list is taken again");
      previous = std::move(*files);
      continue;
    }
    map_copies(matrix, *saved, *files, last_dealt_with(*saved));
    const std::vector<int> missing = missing_saved_files(*matrix, *saved);
    if (0 == is_logrt || missing.empty()) return LIST_TAKE_READ;
    if (take > 1 && same_lists(previous, *files)) return LIST_TAKE_READ;
    if (take == LIST_TAKES_MAX) {
      if (reading_waited_last_check(*saved)) return LIST_TAKE_READ;
      wait_for_missing_files(saved, missing);
      free_logfile_list(files);
      return LIST_TAKE_WAIT;
    }
    yvn_log(LOG_LEVEL_DEBUG, "process_logrt() a saved file is missing: the list is taken again");
    previous = std::move(*files);
  }
}

namespace {

// A log item as rotation tracking keeps it, by address (fields of its ACTIVE_CHECK); the reading
// progress goes to the readers in LOG_READ_ARGS.
struct LOGRT_ITEM {
  int is_logrt = 0;
  const char* filename = "";
  int* mtime = nullptr;
  int* file_id_kind = nullptr;
  int* error_count = nullptr;
  std::vector<LOGFILE_INFO>* logfiles = nullptr;  // the saved list, replaced by the new one
};

// One check's walk over the new list: the file it starts at, the next `seq`, and the files it
// leaves for later.
struct LOGRT_WALK {
  int start_idx = 0;
  int seq = 1;
  bool have_saved = false;         // the item had a saved list
  bool moved = false;              // the file read last is gone: reading goes on in another file
  std::vector<char> waiting;       // copies in the making, not read at this check
  std::vector<LOGFILE_INFO> kept;  // saved files missing from this list, kept one more check
};

// A plain pointer: the MinGW runtime can release a thread's storage before it destroys the
// thread_local objects in it.
thread_local const LOGFILE_LIST_TAKE* logfile_list_take = nullptr;

// An item time in the future would keep every file out of the list until the clock caught up.
void take_back_future_mtime(int* mtime) {
  YVN_TIMESPEC now;
  get_timestamp(&now);
  if (*mtime <= now.sec) return;
  yvn_log(LOG_LEVEL_WARNING,
          "System clock has been set back in time. Setting agent mtime %d seconds back.",
          *mtime - now.sec);
  *mtime = now.sec;
}

// The oldest modification time the list takes files from. A saved file whose tail is unread, or
// that was missing from the last list, stays in the list even when it is older than the file read
// last, so that its progress is not forgotten.
int list_mtime_bound(int mtime, const std::vector<LOGFILE_INFO>& saved) {
  for (const LOGFILE_INFO& f : saved) {
    if (f.processed_size < f.size || 0 != f.missed) mtime = std::min(mtime, f.mtime);
  }
  return mtime;
}

// Where the walk over `files` starts and what it passes by: with skip_old the files before the
// newest count as read; the saved list's progress goes over to its files in the new list.
LOGRT_WALK plan_walk(OLD2NEW* m, const std::vector<LOGFILE_INFO>& saved,
                     std::vector<LOGFILE_INFO>* files, unsigned char skip_old,
                     uint64_t* lastlogsize) {
  LOGRT_WALK walk;
  const int count = static_cast<int>(files->size());
  walk.have_saved = !saved.empty();
  walk.start_idx = 0 != skip_old ? count - 1 : 0;
  for (int i = 0; i < walk.start_idx; i++) {
    (*files)[i].processed_size = (*files)[i].size;
    (*files)[i].seq = walk.seq++;
  }
  if (walk.have_saved) {
    walk.start_idx =
        carry_over_progress(m, saved, files, walk.start_idx, &walk.seq, lastlogsize, &walk.moved);
    walk.kept = kept_files(saved, missing_saved_files(*m, saved));
  }
  walk.waiting = walk.have_saved && !walk.moved ? copies_in_the_making(*m, files, walk.start_idx)
                                                : std::vector<char>(files->size(), 0);
  return walk;
}

// Reads the files of the walk: the start file first, then from the first file on; a file is
// read while it has something to read. FAIL when a read failed, and the walk stops there.
int read_walk(std::vector<LOGFILE_INFO>* files, LOGRT_WALK* walk, LOG_READ_ARGS* read_args) {
  LOG_READ_PROGRESS& progress = read_args->progress;
  for (int k = -1; k < static_cast<int>(files->size()); k++) {
    const int i = k < 0 ? walk->start_idx : k;
    LOGFILE_INFO& f = (*files)[i];
    if (0 != f.incomplete || (f.processed_size == f.size && 0 != f.seq) || 0 != walk->waiting[i]) {
      continue;
    }
    // Without a saved list the server's lastlogsize is all there is for the start file; with
    // one, each file goes on from its own progress.
    if (i != walk->start_idx || walk->have_saved) *progress.lastlogsize = f.processed_size;
    // A record too long for the buffer belongs to the file it started in.
    if (i != walk->start_idx || walk->moved) *progress.in_large_record = 0;
    progress.incomplete = &f.incomplete;
    read_args->listed.file = &f;
    const int rc = process_log(f.filename.c_str(), read_args);
    f.processed_size = *progress.lastlogsize;
    f.seq = walk->seq++;
    if (SUCCEED != rc) return FAIL;
    // Renamed or truncated since the list was taken: the next list finds it as it is now, and the
    // files after it wait until it has been read.
    if (read_args->results.replaced) break;
    if (read_args->results.refused || *progress.p_count <= 0 || *progress.s_count <= 0) break;
  }
  return SUCCEED;
}

// One check of the item: the list taken and matched with the saved one, the files read, and the
// new list saved. Every outcome but reading keeps the saved list.
void check_logrt_item(const LOGRT_ITEM& item, LOG_READ_ARGS* read_args) {
  std::vector<LOGFILE_INFO>& saved = *item.logfiles;
  const int list_mtime = list_mtime_bound(*item.mtime, saved);
  const LOGFILE_LIST_BUILDER build_list = [&item, list_mtime](std::vector<LOGFILE_INFO>* list) {
    return build_logfile_list(item.is_logrt, item.filename, list_mtime, list, item.file_id_kind,
                              item.logfiles);
  };
  const LOGFILE_LIST_TAKE* const take = logfile_list_take;
  const LOGFILE_LIST_BUILDER build = [take, &build_list](std::vector<LOGFILE_INFO>* list) {
    return take != nullptr ? (*take)(build_list, list) : build_list(list);
  };
  std::vector<LOGFILE_INFO> files;
  OLD2NEW m;
  switch (take_logfile_list(build, item.is_logrt, item.file_id_kind, &saved, &files, &m)) {
    case LIST_TAKE_FAILED:
      (*item.error_count)++;
      return;
    case LIST_TAKE_EMPTY:
      // The directory was looked at: what appears in it from now on is new data.
      *read_args->progress.skip_old = 0;
      return;
    case LIST_TAKE_WAIT:
      return;
    case LIST_TAKE_READ:
      break;
  }
  LOG_READ_PROGRESS& progress = read_args->progress;
  LOGRT_WALK walk = plan_walk(&m, saved, &files, *progress.skip_old, progress.lastlogsize);
  if (SUCCEED == log_level_enabled(LOG_LEVEL_DEBUG)) {
    dump_lists(saved, files, *item.mtime, *progress.lastlogsize, walk.start_idx);
  }
  free_logfile_list(&saved);
  read_args->listed.file_id_kind = *item.file_id_kind;
  if (SUCCEED != read_walk(&files, &walk, read_args)) (*item.error_count)++;
  saved = std::move(files);
  for (LOGFILE_INFO& f : walk.kept) saved.push_back(std::move(f));
}

}  // namespace

const LOGFILE_LIST_TAKE* set_logfile_list_take_for_tests(const LOGFILE_LIST_TAKE* take) {
  std::swap(take, logfile_list_take);
  return take;
}

int process_logrt(int is_logrt, const char* filename, uint64_t* lastlogsize, int* mtime,
                  unsigned char* skip_old, int* in_large_record, int* file_id_kind,
                  int* error_count, std::vector<LOGFILE_INFO>* logfiles, const char* encoding,
                  const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                  const char* output_template, int* p_count, int* s_count,
                  PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                  const char* hostname, const char* key) {
  yvn_log(LOG_LEVEL_DEBUG,
          "In %s() is_logrt:%d filename:'%s' lastlogsize:%llu mtime:%d error_count:%d",
          "process_logrt", is_logrt, filename, static_cast<unsigned long long>(*lastlogsize),
          *mtime, *error_count);
  take_back_future_mtime(mtime);
  const LOGRT_ITEM item{.is_logrt = is_logrt,
                        .filename = filename,
                        .mtime = mtime,
                        .file_id_kind = file_id_kind,
                        .error_count = error_count,
                        .logfiles = logfiles};
  // Each file of the walk gives its own `incomplete` and is the file listed.
  LOG_READ_ARGS read_args{
      .progress = {.lastlogsize = lastlogsize,
                   .mtime = 0 != is_logrt ? mtime : nullptr,
                   .skip_old = skip_old,
                   .in_large_record = in_large_record,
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
  check_logrt_item(item, &read_args);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s error_count:%d", "process_logrt",
          result_code_name(SUCCEED), *error_count);
  return SUCCEED;
}
