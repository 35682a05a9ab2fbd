// Log file monitoring: the record of one file of a log item's file list.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// One file of a log item's file list as seen at its last check, with what recognises it again.
// Filled by the log file readers; the list itself belongs to the item's ACTIVE_CHECK.
struct LOGFILE_INFO {
  std::string filename;
  int32_t mtime = 0;
  int32_t md5size = -1;  // leading bytes covered by md5buf; -1 until computed
  int32_t seq = 0;
  int32_t incomplete = 0;
  uint64_t dev = 0;
  uint64_t ino_lo = 0;
  uint64_t ino_hi = 0;
  uint64_t size = 0;
  uint64_t processed_size = 0;
  std::array<unsigned char, 16> md5buf{};
};
