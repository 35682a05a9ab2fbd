// Parsers of /proc/stat and /proc/loadavg.
#include "yvnperfmon/proc_stat.h"

#include <charconv>

namespace {

// Reads kernel text without copying it: next_field cuts the next blank-separated word off the
// front of the caller's view, and an empty result means that none is left. parse_proc_stat splits
// the text into lines and has parse_ticks add up the columns, while parse_loadavg_running steps
// over words to the task counts. Malformed input yields empty optionals or skipped lines.
std::string_view next_field(std::string_view& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// The whole text must be digits: "12x" stops early, and a value beyond 64 bits reports an error.
std::optional<uint64_t> to_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "user nice system idle iowait irq softirq steal ...": at least the first four must be there.
std::optional<CPU_TICKS> parse_ticks(std::string_view fields) {
  constexpr int IDLE = 3;
  constexpr int IOWAIT = 4;
  constexpr int COUNTED = 8;  // guest and guest_nice are part of user and nice already
  CPU_TICKS ticks;
  int n = 0;
  // Fields "10 0 5 80 5" give a total of 100 and 15 busy, as idle and iowait count towards the
  // total alone.
  for (; n < COUNTED; n++) {
    std::string_view field = next_field(fields);
    if (field.empty()) break;
    std::optional<uint64_t> value = to_number(field);
    if (!value) return std::nullopt;
    ticks.total += *value;
    if (n != IDLE && n != IOWAIT) ticks.busy += *value;
  }
  if (n <= IDLE) return std::nullopt;
  return ticks;
}

}  // namespace

PROC_STAT parse_proc_stat(std::string_view text) {
  PROC_STAT stat;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with("cpu")) continue;
    std::string_view name = next_field(line);
    std::optional<CPU_TICKS> ticks = parse_ticks(line);
    if (!ticks) continue;
    if (name == "cpu") {
      stat.all = ticks;
      continue;
    }
    // The line starts with "cpu", so the name has at least three characters and the rest is the
    // index.
    std::optional<uint64_t> index = to_number(name.substr(3));
    // A bound on the index keeps a corrupt line from asking for a huge table.
    constexpr uint64_t MAX_CPUS = 65536;
    if (!index || *index >= MAX_CPUS) continue;
    // Processors skipped by the growth stay empty, which find_path and read_counters take as
    // missing.
    if (stat.cpus.size() <= *index) stat.cpus.resize(*index + 1);
    stat.cpus[*index] = ticks;
  }
  return stat;
}

// From "0.20 0.18 0.12 3/80 11206" the three averages are passed over and 3 is taken from "3/80".
std::optional<uint64_t> parse_loadavg_running(std::string_view text) {
  for (int i = 0; i < 3; i++) {
    if (next_field(text).empty()) return std::nullopt;
  }
  std::string_view tasks = next_field(text);
  const size_t slash = tasks.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return to_number(tasks.substr(0, slash));
}
