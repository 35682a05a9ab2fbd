// Log file monitoring: rotation tracking. Each check of a log[] or logrt[] item builds the item's
// file list, recognises the files of the previous check in it (moved, rotated, truncated or
// replaced), carries over how far each was read and reads on from the file dealt with last.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "yelvan_agent/logfiles/log_reader.h"
#include "yelvan_agent/logfiles/logfiles.h"
#include "yvnregexp/yvnregexp.h"

// The entry point of both item kinds (is_logrt 1 for logrt[], 0 for log[]): reads the new records
// of the item's files, hands each match to process_value as a persistent value with the file
// progress, and updates the item's progress through the addresses. `logfiles` is the item's saved
// list, replaced by the new one; `encoding` and the arguments after it go to process_log. Always
// SUCCEED: failures only increment *error_count. The active checks call it through its type.
using PROCESS_LOGRT_FUNC = int(int is_logrt, const char* filename, uint64_t* lastlogsize,
                               int* mtime, unsigned char* skip_old, int* in_large_record,
                               int* file_id_kind, int* error_count,
                               std::vector<LOGFILE_INFO>* logfiles, const char* encoding,
                               const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                               const char* output_template, int* p_count, int* s_count,
                               PROCESS_VALUE_FUNC process_value, const char* server,
                               unsigned short port, const char* hostname, const char* key);
PROCESS_LOGRT_FUNC process_logrt;

// 1 when saved file `o` and new file `n` are the same file, 0 when not, -1 when the new file's
// head cannot be read. With file_id_kind 0 only sizes, times and head digests decide.
int is_same_file(const LOGFILE_INFO& o, const LOGFILE_INFO& n, int file_id_kind);

// The old-to-new matrix of R saved (rows) and C new files (columns): a cell is "1" when the files
// are the same file, else "0". Only the "1" cells are kept, by row and by column in ascending
// order, so that a directory of thousands of files costs what its matches cost.
struct OLD2NEW {
  int rows = 0;
  int cols = 0;
  std::vector<std::vector<int>> row_cells;  // per row: the columns holding "1"
  std::vector<std::vector<int>> col_cells;  // per column: the rows holding "1"

  void reset(int r, int c);
  bool at(int r, int c) const;
  // Sets a cell; cells are set in row-major order or into an empty row and column.
  void set(int r, int c);
  void clear(int r, int c);
};

// The matrix from and to its text of R x C characters "1" and "0" in row-major order.
OLD2NEW old2new_from_text(int rows, int cols, const std::string& text);
std::string old2new_text(const OLD2NEW& matrix);

// Fills the matrix for the two lists. FAIL when a pair cannot be compared.
int setup_old2new(OLD2NEW* matrix, const std::vector<LOGFILE_INFO>& old_files,
                  const std::vector<LOGFILE_INFO>& new_files, int file_id_kind);
// Leaves at most one "1" in every row and every column, keeping the pairs that already were
// unique.
void resolve_old2new(OLD2NEW* matrix);
// After resolve_old2new: where a saved file with progress has no counterpart (the file read last
// first), a new file nobody claimed that the content rules take for it (its copy) becomes its
// counterpart; then every saved file's progress goes to its counterpart (new files get `seq`
// values from *seq as they are taken as read). Returns the start index: the counterpart of the file
// read last, else `start_idx`; when that file is gone, 0 with *lastlogsize 0 and *moved set.
int carry_over_progress(OLD2NEW* matrix, const std::vector<LOGFILE_INFO>& old_files,
                        std::vector<LOGFILE_INFO>* new_files, int start_idx, int* seq,
                        uint64_t* lastlogsize, bool* moved);
// The first column of `row` holding "1", or -1.
int first_mapped_file(const OLD2NEW& matrix, int row);

// What taking a logrt[] item's file list came to: read the files, wait for the next check (a
// saved file is missing while the directory changes; the saved list stays, with it marked), an
// empty list, or a failure.
enum LIST_TAKE_RESULT { LIST_TAKE_READ, LIST_TAKE_WAIT, LIST_TAKE_EMPTY, LIST_TAKE_FAILED };
// One take of the file list into an empty vector; SUCCEED or FAIL.
using LOGFILE_LIST_BUILDER = std::function<int(std::vector<LOGFILE_INFO>*)>;
// Takes the file list into *files (taken again while a saved file with progress is missing and two
// takes differ) with `matrix` matching the saved files in it.
LIST_TAKE_RESULT take_logfile_list(const LOGFILE_LIST_BUILDER& build, int is_logrt,
                                   const int* file_id_kind, std::vector<LOGFILE_INFO>* saved,
                                   std::vector<LOGFILE_INFO>* files, OLD2NEW* matrix);

// One take of the file list by process_logrt, given the take of the item's own list. The files
// change while a check goes on (a writer does not wait for the agent), and tests act right after
// the listing through it.
using LOGFILE_LIST_TAKE =
    std::function<int(const LOGFILE_LIST_BUILDER& build, std::vector<LOGFILE_INFO>* list)>;
// Makes the calling thread's process_logrt take its lists through `*take` (nullptr: directly),
// which the caller keeps while it is set. Returns the one set before.
const LOGFILE_LIST_TAKE* set_logfile_list_take_for_tests(const LOGFILE_LIST_TAKE* take);
