// Host items (memory, swap, file systems, network interfaces, listening ports, processes, the
// OS name): the figures each platform reads (win32/ and posix/ sides) and the portable parts that
// turn them into values, so the parameter rules, sums and formats are written once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yvnsysinfo/sysinfo.h"

// A reader that cannot work on this platform or system (an optional function is missing).
constexpr int HOST_UNAVAILABLE = -2;

// ---- Memory and swap ----

struct MEMORY_FIGURES {
  uint64_t total = 0;      // physical memory, bytes
  uint64_t available = 0;  // available physical memory, bytes
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;
};
// SUCCEED or FAIL.
int read_memory_figures(MEMORY_FIGURES* figures);
// The system cache in bytes: SUCCEED, FAIL, or HOST_UNAVAILABLE.
int read_cached_memory(uint64_t* bytes);

// vm.memory.size for every mode but "cached"; system.swap.size for its types. METRIC_OK with the
// value set, or METRIC_FAIL (unknown mode, a percentage of a total of 0).
int memory_value_by_mode(std::string_view mode, const MEMORY_FIGURES& figures, ITEM_RESULT& result);
int swap_value_by_type(std::string_view type, const MEMORY_FIGURES& figures, ITEM_RESULT& result);

// ---- File systems ----

// Bytes available to the caller and total bytes of the file system holding `path`.
int read_fs_space(const std::string& path, uint64_t* total, uint64_t* free);
struct FS_ENTRY {
  std::string name;  // a drive such as C: or a mount point
  std::string type;  // "UNKNOWN" when it cannot be read
};
int read_fs_list(std::vector<FS_ENTRY>* entries);

// vfs.fs.size by mode: total, free, used, pfree, pused.
int fs_value_by_mode(std::string_view mode, uint64_t total, uint64_t free, ITEM_RESULT& result);
// {"data":[{"{#FSNAME}":...,"{#FSTYPE}":...},...]}
std::string fs_discovery_json(const std::vector<FS_ENTRY>& entries);

// ---- Network interfaces and ports ----

// One interface with its counters, widened to 64 bits wherever the system gives them.
struct HOST_IF_ROW {
  uint32_t index = 0;
  uint32_t type = 0;          // the interface type numbers of the SNMP interface table
  uint32_t admin_status = 0;  // 0 disabled, 1 enabled
  std::string name;           // UTF-8
  uint64_t in_octets = 0, in_ucast = 0, in_nucast = 0, in_discards = 0, in_errors = 0,
           in_unknown = 0;
  uint64_t out_octets = 0, out_ucast = 0, out_nucast = 0, out_discards = 0, out_errors = 0;
};
struct HOST_IF_ADDRESS {
  uint32_t index = 0;
  std::string address;  // dotted IPv4
};
int read_if_rows(std::vector<HOST_IF_ROW>* rows);
int read_if_addresses(std::vector<HOST_IF_ADDRESS>* addresses);

// The interface named by its name or by one of its IPv4 addresses, or nullptr.
const HOST_IF_ROW* find_interface(std::string_view wanted, const std::vector<HOST_IF_ROW>& rows,
                                  const std::vector<HOST_IF_ADDRESS>& addresses);
// Directions of the net.if.* items.
enum HOST_IF_DIRECTION { HOST_IF_IN, HOST_IF_OUT, HOST_IF_TOTAL };
// The counter sum of one item and mode (bytes, packets, errors, dropped), in 64 bits.
std::optional<uint64_t> if_value_by_mode(HOST_IF_DIRECTION direction, std::string_view mode,
                                         const HOST_IF_ROW& row);
const char* if_type_name(uint32_t type);
const char* if_admin_status_name(uint32_t status);
// The text of net.if.list: one line per row, each ending in a line feed.
std::string if_list_text(const std::vector<HOST_IF_ROW>& rows,
                         const std::vector<HOST_IF_ADDRESS>& addresses);
std::string if_discovery_json(const std::vector<HOST_IF_ROW>& rows);

// The local ports of the listening IPv4 (and, where the system shows them, IPv6) TCP sockets.
int read_tcp_listen_ports(std::vector<uint16_t>* ports);

// Parsers of the Linux texts, kept here so they are tested on recorded texts on every build.
// /proc/net/dev: names and counters (index, type, status and addresses come from elsewhere).
std::vector<HOST_IF_ROW> parse_proc_net_dev(std::string_view text);
// /proc/net/tcp or /proc/net/tcp6: appends the local ports of rows in the listening state.
void parse_proc_net_tcp(std::string_view text, std::vector<uint16_t>* ports);
// /proc/meminfo: FAIL when MemTotal is missing.
int parse_proc_meminfo(std::string_view text, MEMORY_FIGURES* figures, uint64_t* cached);

// ---- Processes ----

// proc_info attributes, in table order.
enum PROC_ATTRIBUTE {
  PROC_VMSIZE,
  PROC_WKSET,
  PROC_PF,
  PROC_KTIME,
  PROC_UTIME,
  PROC_GDIOBJ,
  PROC_USEROBJ,
  PROC_IO_READ_B,
  PROC_IO_READ_OP,
  PROC_IO_WRITE_B,
  PROC_IO_WRITE_OP,
  PROC_IO_OTHER_B,
  PROC_IO_OTHER_OP,
  PROC_ATTRIBUTE_COUNT
};
// The attribute named `name` (empty: vmsize), or -1.
int proc_attribute_by_name(std::string_view name);

struct PROC_QUERY {
  std::string name;        // "": every process; else compared without regard to case
  bool want_user = false;  // fill PROC_ENTRY::user
  int attribute = -1;      // a PROC_ATTRIBUTE to read for the processes that match `name`
};
struct PROC_ENTRY {
  std::optional<std::string> name;
  std::optional<std::string> user;
  std::optional<double> value;  // the attribute, when it could be read for this process
};
// The processes the agent may open, with what the query asks for. SUCCEED, FAIL (no process
// list), or HOST_UNAVAILABLE (the system lacks what the attribute needs).
int read_processes(const PROC_QUERY& query, std::vector<PROC_ENTRY>* entries);
// Case-insensitive comparison of process and user names.
bool proc_name_equal(std::string_view a, std::string_view b);

// Folds the readings of proc_info by type (min, max, avg, sum; empty: avg); std::nullopt for an
// unknown type. Entries without a value are left out.
std::optional<double> fold_proc_values(std::string_view type,
                                       const std::vector<PROC_ENTRY>& entries);
bool is_proc_fold_type(std::string_view type);
