// One value of the active checks on its way to the server: the record the value buffer holds in
// memory and the disk buffer keeps in its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Optional fields are 0 (or no source) when absent.
struct BUFFERED_VALUE {
  std::string host;
  std::string key;  // the check's key_orig
  std::string value;
  uint64_t lastlogsize = 0;
  int32_t timestamp = 0;
  std::optional<std::string> source;
  int32_t severity = 0;
  int32_t clock = 0;
  int32_t ns = 0;
  // Event ids are unsigned on the system; kept so, and sent so.
  uint32_t logeventid = 0;
  int32_t mtime = 0;
  unsigned char persistent = 0;  // log and event log values: never dropped, capped at half

  bool operator==(const BUFFERED_VALUE&) const = default;
};
