// Log file monitoring: rotation tracking. Each check of a log[] or logrt[] item builds the item's
// file list, recognises the files of the previous check in it (moved, rotated, truncated or
// replaced), carries over how far each was read and reads on from the file dealt with last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yelvan_agent/active/active_buffer.h"
#include "yelvan_agent/logfiles/logfiles.h"
#include "yvnregexp/yvnregexp.h"

// The entry point of both item kinds (is_logrt 1 for logrt[], 0 for log[]). `logfiles` is the
// item's saved list, replaced by the new one; the last arguments go to process_log. Always
// SUCCEED: failures only increment *error_count.
int process_logrt(int is_logrt, const char* filename, uint64_t* lastlogsize, int* mtime,
                  unsigned char* skip_old, int* in_large_record, int* file_id_kind,
                  int* error_count, std::vector<LOGFILE_INFO>* logfiles, const char* encoding,
                  const std::vector<GLOBAL_REGEXP>& regexps, const char* pattern,
                  const char* output_template, int* p_count, int* s_count,
                  PROCESS_VALUE_FUNC process_value, const char* server, unsigned short port,
                  const char* hostname, const char* key);

// 1 when saved file `o` and new file `n` are the same file, 0 when not, -1 when the new file's
// head cannot be read. With file_id_kind 0 only sizes, times and head digests decide.
int is_same_file(const LOGFILE_INFO& o, const LOGFILE_INFO& n, int file_id_kind);

// The old-to-new matrix: R x C characters "1" (same file) or "0", row-major, row = saved file.
using OLD2NEW = std::string;

// Fills the matrix for the two lists. FAIL when a pair cannot be compared.
int setup_old2new(OLD2NEW* matrix, const std::vector<LOGFILE_INFO>& old_files,
                  const std::vector<LOGFILE_INFO>& new_files, int file_id_kind);
// Leaves at most one "1" in every row and every column, keeping the pairs that already were
// unique.
void resolve_old2new(char* matrix, int rows, int cols);
// The first column of `row` holding "1", or -1.
int first_mapped_file(const char* matrix, int cols, int row);
