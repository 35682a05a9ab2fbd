// Fuzzes rotation tracking over random saved and new file lists: the old-to-new matrix made
// one-to-one must keep at most one "1" per row and column and only cells that were "1" (and agree
// with the rule applied cell by cell to the full matrix), and
// carrying the progress over must never move a file's progress backwards (beyond what the file
// it goes to holds) or past its end, nor start reading outside the list.
//
// Input: the counts of saved and new files, then per file a few bytes of identity, time, size,
// progress and digest drawn from a small range so that files often look alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "yelvan_agent/logfiles/logrt.h"
#include "yvncommon/common.h"

namespace {

constexpr int MAX_FILES = 12;

struct INPUT {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
};

LOGFILE_INFO make_file(INPUT& in, int index, bool saved) {
  LOGFILE_INFO f;
  // No file exists under these names: a comparison that would need to read one fails, and the
  // fuzzer then only checks that nothing was changed.
  f.filename = "/nonexistent/fuzz/" + std::to_string(index);
  f.ino_lo = in.next() % 4;
  f.dev = 1;
  f.mtime = 1000 + in.next() % 4;
  f.size = in.next() % 8;
  const uint8_t progress = in.next();
  f.md5size = static_cast<int32_t>(f.size);
  f.md5buf.fill(static_cast<unsigned char>(in.next() % 3));
  const uint8_t state = in.next();
  if (saved) {
    f.processed_size = progress % (f.size + 1);
    f.incomplete = f.processed_size < f.size && 0 != (state & 1) ? 1 : 0;
    f.seq = state >> 4;
  }
  return f;
}

// The one-to-one rule on the full matrix of characters, cell by cell, to compare with.
std::string reference_resolve(std::string m, int rows, int cols) {
  const auto row_ones = [&](int r) {
    int n = 0;
    for (int c = 0; c < cols; c++) n += m[r * cols + c] == '1';
    return n;
  };
  const auto col_ones = [&](int c) {
    int n = 0;
    for (int r = 0; r < rows; r++) n += m[r * cols + c] == '1';
    return n;
  };
  bool unique = true;
  for (int r = 0; r < rows; r++) unique = unique && row_ones(r) <= 1;
  for (int c = 0; c < cols; c++) unique = unique && col_ones(c) <= 1;
  if (unique) return m;
  std::vector<char> rm(rows, 0), cm(cols, 0);
  for (int r = 0; r < rows; r++) {
    if (row_ones(r) != 1) continue;
    int c = 0;
    while (m[r * cols + c] != '1') c++;
    if (col_ones(c) == 1) rm[r] = cm[c] = 1;
  }
  const auto cross = [&](int r, int c) {
    for (int j = 0; j < cols; j++) {
      if (j != c && !cm[j]) m[r * cols + j] = '0';
    }
    for (int i = 0; i < rows; i++) {
      if (i != r && !rm[i]) m[i * cols + c] = '0';
    }
  };
  if (rows <= cols) {
    for (int r = 0; r < rows; r++) {
      if (rm[r]) continue;
      for (int c = 0; c < cols; c++) {
        if (m[r * cols + c] == '1' && !cm[c]) {
          cross(r, c);
          break;
        }
      }
    }
  } else {
    for (int r = rows - 1; r >= 0; r--) {
      if (rm[r]) continue;
      for (int c = cols - 1; c >= 0; c--) {
        if (m[r * cols + c] == '1' && !cm[c]) {
          cross(r, c);
          break;
        }
      }
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  INPUT in{data, size};
  const int rows = 1 + in.next() % MAX_FILES;
  const int cols = 1 + in.next() % MAX_FILES;
  const int file_id_kind = in.next() % 2;
  std::vector<LOGFILE_INFO> old_files, new_files;
  for (int i = 0; i < rows; i++) old_files.push_back(make_file(in, i, true));
  for (int i = 0; i < cols; i++) new_files.push_back(make_file(in, i, false));

  OLD2NEW m;
  if (SUCCEED != setup_old2new(&m, old_files, new_files, file_id_kind)) return 0;
  const std::string before = old2new_text(m);
  resolve_old2new(&m);
  const std::string after = old2new_text(m);
  for (size_t i = 0; i < after.size(); i++) {
    if (after[i] == '1' && before[i] != '1') abort();
  }
  for (int r = 0; r < rows; r++) {
    int ones = 0;
    for (int c = 0; c < cols; c++) ones += after[r * cols + c] == '1';
    if (ones > 1) abort();
  }
  for (int c = 0; c < cols; c++) {
    int ones = 0;
    for (int r = 0; r < rows; r++) ones += after[r * cols + c] == '1';
    if (ones > 1) abort();
  }
  if (reference_resolve(before, rows, cols) != after) abort();

  int seq = 1;
  uint64_t lastlogsize = 5;
  bool moved = false;
  const int start = carry_over_progress(&m, old_files, &new_files, 0, &seq, &lastlogsize, &moved);
  if (start < 0 || start >= cols) abort();
  for (int r = 0; r < rows; r++) {
    const int c = first_mapped_file(m, r);
    if (c == -1) continue;
    const LOGFILE_INFO& o = old_files[r];
    const LOGFILE_INFO& n = new_files[c];
    // Progress fits the file it goes to, and is all that was read of the saved file that fits.
    if (n.processed_size > n.size) abort();
    if (n.processed_size < std::min(o.processed_size, n.size)) abort();
  }
  return 0;
}
