// Parsers of the Linux texts behind the processor counters: /proc/stat (processor times) and
// /proc/loadavg (the run queue). Pure functions, so tests feed them recorded texts on every build.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// One processor's times in clock ticks since boot.
struct CPU_TICKS {
  uint64_t busy = 0;   // everything but idle and iowait
  uint64_t total = 0;  // all fields up to steal (guest time is already in user and nice)
};

struct PROC_STAT {
  std::optional<CPU_TICKS> all;  // the "cpu" line
  // Index i: the line "cpu<i>"; nullopt where that processor has no line (offline).
  std::vector<std::optional<CPU_TICKS>> cpus;
};

// The processor lines of a /proc/stat text; lines it does not know are skipped.
PROC_STAT parse_proc_stat(std::string_view text);

// The number of runnable scheduling entities in a /proc/loadavg text ("0.00 0.01 0.05 2/123 42"),
// or nullopt when the text is not of that form.
std::optional<uint64_t> parse_loadavg_running(std::string_view text);
