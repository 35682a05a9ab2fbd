// Log file monitoring: the record of one file of a log item's file list, and building that list
// with what recognises each file again at the next check (size, time, head digest, file index).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "yvncommon/file.h"

struct REGEXP_CACHE_SLOT;

// One file of a log item's file list as seen at its last check, with what recognises it again.
// Filled by the log file readers; the list itself belongs to the item's ACTIVE_CHECK.
struct LOGFILE_INFO {
  std::string filename;
  int32_t mtime = 0;
  int32_t md5size = -1;  // leading bytes covered by md5buf; -1 until computed
  int32_t seq = 0;
  int32_t incomplete = 0;
  // A list is not taken at one instant, so a file being renamed or copied can be missed: 0, or
  // LOGFILE_KEPT or LOGFILE_WAITED_FOR for a saved file missing from the last list.
  int32_t missed = 0;
  // Checks at which this file was left unread because it looked like a copy of the file being
  // read that was still being made.
  int32_t waits_as_copy = 0;
  // Leading bytes of a file waiting as a copy found equal to those of the file it copies.
  uint64_t copy_verified = 0;
  // The file's times at full precision, in nanoseconds since the epoch (0 where the system keeps
  // none): modification; creation; the last change of its status (POSIX), which any write or
  // change of mode or owner moves.
  int64_t mtime_ns = 0;
  int64_t btime_ns = 0;
  int64_t ctime_ns = 0;
  // The MD5 digest of the `tail_size` bytes before `size` (0 for a file that the head digest
  // covers whole): a file rewritten and grown past that offset since is no longer the same.
  int32_t tail_size = 0;
  std::array<unsigned char, 16> tail_md5{};
  uint64_t dev = 0;
  uint64_t ino_lo = 0;
  uint64_t ino_hi = 0;
  uint64_t size = 0;
  uint64_t processed_size = 0;
  std::array<unsigned char, 16> md5buf{};
};

// A saved file missing from a list the directory held still to, kept one more check (at the end
// of the saved list, matched only to files no other saved file is taken for).
constexpr int32_t LOGFILE_KEPT = 1;
// A saved file missing while the directory changed: the check read nothing and the saved list
// stayed as it was.
constexpr int32_t LOGFILE_WAITED_FOR = 2;

// A modification time in seconds as the list keeps it.
inline int32_t clamp_mtime(int64_t seconds) {
  return static_cast<int32_t>(seconds < INT32_MIN   ? INT32_MIN
                              : seconds > INT32_MAX ? INT32_MAX
                                                    : seconds);
}

// The most leading bytes of a file its digest covers.
constexpr int32_t LOG_MD5_HEAD_SIZE = 512;
// The list grows by this many entries at a time.
constexpr size_t LOGFILES_GROWTH = 64;
// A logrt[] directory part may hold at most this many characters, its separator included.
constexpr size_t LOG_DIRECTORY_MAX = 259;

// Reading order: older files first (by the full-precision modification time, then by creation
// time, which follow the order of writing where the seconds are equal), then by name descending.
bool read_before(const LOGFILE_INFO& a, const LOGFILE_INFO& b);

// Fills the empty `list` with the files of a log[] (is_logrt 0: the one file) or logrt[] item
// (directory and file-name expression; files modified at or after `mtime`), in reading order,
// each with its head digest and identity; sets *file_id_kind. A file of `known` (the saved list)
// whose identity, size and times are unchanged was not rewritten: its digests are taken from
// there instead of being read again, and where the directory entry names the identity the file
// is not even opened. SUCCEED,
// or FAIL with the list emptied, after a warning. An empty list with SUCCEED is possible for
// logrt[]. A logrt[] file that cannot be opened is left out (warned about once while it stays
// so); when no matching file can be opened the result is FAIL.
int build_logfile_list(int is_logrt, const char* filename, int mtime,
                       std::vector<LOGFILE_INFO>* list, int* file_id_kind,
                       const std::vector<LOGFILE_INFO>* known = nullptr);

// Splits a logrt[] file parameter at the rightmost separator whose left part names an existing
// directory: *directory keeps that separator, *format is the rest. FAIL after its warnings.
int split_filename(const char* filename, std::string* directory, std::string* format);
// Part 1 is the text up to and including the byte at `delimiter`, part 2 the rest; FAIL when the
// delimiter is not inside the text or is its last byte.
int split_string(const std::string& text, size_t delimiter, std::string* part1, std::string* part2);

// Adds every entry of `directory` that is a regular file modified at or after `mtime` whose name
// matches `format` (compiled through `slot`); sets *file_id_kind. SUCCEED or FAIL.
int scan_log_directory(const std::string& directory, int mtime, REGEXP_CACHE_SLOT* slot,
                       const std::string& format, int* file_id_kind,
                       std::vector<LOGFILE_INFO>* list);
// Appends the entry to `list` (unordered) when it qualifies.
void check_log_directory_entry(const std::string& directory, const std::string& entry, int mtime,
                               REGEXP_CACHE_SLOT* slot, const std::string& format,
                               std::vector<LOGFILE_INFO>* list);
// Inserts the file at its ordered place; a file of the same mtime and name is not added twice.
void add_logfile(std::vector<LOGFILE_INFO>* list, const std::string& filename,
                 const YVN_STAT& status);

// The MD5 digest of the first `md5size` (at most 512) bytes of the open file. SUCCEED or FAIL.
int file_head_md5(int fd, int32_t md5size, unsigned char* md5buf, const char* filename);
// The same for the `size` (at most 512) bytes at `offset`.
int file_range_md5(int fd, uint64_t offset, int32_t size, unsigned char* md5buf,
                   const char* filename);
// 1 when the `size` bytes at `offset` of the named file have the digest `expected`, 0 when not,
// -1 when the file cannot be opened or read (with a warning).
int file_range_md5_is(const std::string& filename, uint64_t offset, int32_t size,
                      const std::array<unsigned char, 16>& expected);

// 1 when files `a` and `b` hold the same bytes from `from` up to `to`, 0 when not, -1 when they
// cannot be read.
int same_file_bytes(const LOGFILE_INFO& a, const LOGFILE_INFO& b, uint64_t from, uint64_t to);

// 1 when file `n` holds the bytes saved file `o` had just before its size (its tail digest), 0
// when not, -1 when `n` cannot be read.
int holds_tail_of(const LOGFILE_INFO& o, const LOGFILE_INFO& n);

// The list as debug records, numbered from 0.
void dump_logfile_list(const std::vector<LOGFILE_INFO>& list);
void free_logfile_list(std::vector<LOGFILE_INFO>* list);
