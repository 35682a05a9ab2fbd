// The host items' parameter rules, mode tables, sums and formats, over the figures the platform
// readers supply.
#include "yvnsysinfo/common/host.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnjson/json.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// A total of 0 fails and leaves `result` untouched, since no percentage of it exists. Otherwise
// the value is a float: part 1 of total 4 gives 25.0.
int set_percentage(double part, uint64_t total, ITEM_RESULT& result) {
  if (total == 0) return METRIC_FAIL;
  result_set_float(&result, part * 100.0 / static_cast<double>(total));
  return METRIC_OK;
}

// The figures are unsigned, so a free figure above the total would wrap to a huge number. It
// counts as 0 used instead: total 100 with free 120 gives 0.
uint64_t used_of(uint64_t total, uint64_t free) { return total > free ? total - free : 0; }

// Reads leading decimal digits and stops at the first other character: "123kB" gives 123, and ""
// or "-5" gives 0. No failure is reported, so a caller cannot tell a malformed field from a real
// 0.
uint64_t parse_u64(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The blank-separated fields of one line.
std::vector<std::string_view> split_fields(std::string_view line) {
  // The fields are views into `line`, so they are valid only as long as the text behind it.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    // Trailing blanks leave `i` at the end with nothing collected; the test keeps that empty field
    // out, so field positions depend only on the words present.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Calls `func` with each line, without its line feed. Empty lines are passed on, and so is a last
// line that lacks a line feed, but a final line feed adds no extra line: "a\n\nb\n" gives "a", ""
// and "b".
template <typename FUNC>
void for_each_line(std::string_view text, FUNC func) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    func(text.substr(start, end - start));
    start = end + 1;
  }
}

// The pointer returned leads into `rows`, so the caller supplies both vectors and must keep `rows`
// alive and unchanged while it uses the row. nullptr stands for every failure alike: too many
// parameters, no name, a failed read, or no match. The parameters are checked before anything is
// read.
const HOST_IF_ROW* find_requested_interface(const ITEM_REQUEST& request,
                                            std::vector<HOST_IF_ROW>& rows,
                                            std::vector<HOST_IF_ADDRESS>& addresses) {
  if (request_param_count(request) > 2) return nullptr;
  std::string_view name = request_param_or_empty(request, 0);
  if (name.empty()) return nullptr;
  if (read_if_addresses(&addresses) != SUCCEED) return nullptr;
  if (read_if_rows(&rows) != SUCCEED) return nullptr;
  return find_interface(name, rows, addresses);
}

// Shared body of the three net.if counter items, which differ only in `direction`. The mode is
// judged after the interface has been found, and `result` is set only when both are valid.
int net_if_handler(HOST_IF_DIRECTION direction, const ITEM_REQUEST& request, ITEM_RESULT& result) {
  std::vector<HOST_IF_ROW> rows;
  std::vector<HOST_IF_ADDRESS> addresses;
  const HOST_IF_ROW* row = find_requested_interface(request, rows, addresses);
  if (row == nullptr) return METRIC_FAIL;
  std::optional<uint64_t> value =
      if_value_by_mode(direction, request_param_or_empty(request, 1), *row);
  if (!value) return METRIC_FAIL;
  result_set_uint(&result, *value);
  return METRIC_OK;
}

// One object of a discovery list: macro and value pairs.
using DISCOVERY_ROW = std::vector<std::pair<const char*, std::string>>;

// {"data":[{...},...]}, the text of the discovery items.
std::string discovery_json(const std::vector<DISCOVERY_ROW>& rows) {
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  json_builder_add_array(j, "data");
  for (const DISCOVERY_ROW& row : rows) {
    json_builder_add_object(j, nullptr);
    for (const auto& [macro, value] : row)
      json_builder_add_string(j, macro, value.c_str(), JSON_TYPE_STRING);
    json_builder_close(j);
  }
  json_builder_close(j);
  // The text is copied out before the builder is freed, because the buffer belongs to the builder.
  std::string text = j.buffer;
  json_builder_free(j);
  return text;
}

}  // namespace

// ---- Memory and swap ----

int memory_value_by_mode(std::string_view mode, const MEMORY_FIGURES& f, ITEM_RESULT& result) {
  if (mode.empty() || mode == "total") {
    result_set_uint(&result, f.total);
  } else if (mode == "free" || mode == "available") {
    // "free" is a synonym of "available" here, so on Linux it is not the MemFree figure.
    result_set_uint(&result, f.available);
  } else if (mode == "used") {
    result_set_uint(&result, used_of(f.total, f.available));
  } else if (mode == "pused") {
    // With total 8000 and available 6000, used is 2000 and the result is 25.0. The integer modes
    // accept a total of 0; the two percentage modes fail on it.
    return set_percentage(static_cast<double>(used_of(f.total, f.available)), f.total, result);
  } else if (mode == "pavailable") {
    return set_percentage(static_cast<double>(f.available), f.total, result);
  } else {
    return METRIC_FAIL;
  }
  return METRIC_OK;
}

// There are no percentage types, so a system without swap is no failure: with both figures 0, all
// three types report 0.
int swap_value_by_type(std::string_view type, const MEMORY_FIGURES& f, ITEM_RESULT& result) {
  if (type.empty() || type == "total") {
    result_set_uint(&result, f.swap_total);
  } else if (type == "free") {
    result_set_uint(&result, f.swap_free);
  } else if (type == "used") {
    result_set_uint(&result, used_of(f.swap_total, f.swap_free));
  } else {
    return METRIC_FAIL;
  }
  return METRIC_OK;
}

int metric_vm_memory_size(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 1) return METRIC_FAIL;
  std::string_view mode = request_param_or_empty(request, 0);
  // "cached" has a reader of its own and must be caught here, since memory_value_by_mode rejects
  // it. Any outcome of that reader but SUCCEED, HOST_UNAVAILABLE included, makes the item fail.
  if (mode == "cached") {
    uint64_t cached = 0;
    if (read_cached_memory(&cached) != SUCCEED) return METRIC_FAIL;
    result_set_uint(&result, cached);
    return METRIC_OK;
  }
  MEMORY_FIGURES figures;
  if (read_memory_figures(&figures) != SUCCEED) return METRIC_FAIL;
  return memory_value_by_mode(mode, figures, result);
}

// The figures cover all swap together, so the first parameter may only be empty or "all"; a single
// device fails. The second parameter is the type.
int metric_system_swap_size(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  std::string_view device = request_param_or_empty(request, 0);
  if (!device.empty() && device != "all") return METRIC_FAIL;
  MEMORY_FIGURES figures;
  if (read_memory_figures(&figures) != SUCCEED) return METRIC_FAIL;
  return swap_value_by_type(request_param_or_empty(request, 1), figures, result);
}

// Gathers the figures in one pass and combines them afterwards, so the order of the lines does not
// matter. Swap fields whose lines are absent keep the values the caller put there, and `figures`
// may be partly filled even when FAIL is returned. `cached` may be null. The estimate of available
// memory is capped at the total, which keeps pavailable from passing 100.
int parse_proc_meminfo(std::string_view text, MEMORY_FIGURES* figures, uint64_t* cached) {
  bool have_total = false, have_available = false;
  uint64_t free = 0, buffers = 0, page_cache = 0, reclaimable = 0;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 2) return;
    // "MemTotal: 2048 kB" gives 2097152. A number without the kB unit is taken as it stands.
    uint64_t bytes = parse_u64(fields[1]) * (fields.size() > 2 && fields[2] == "kB" ? 1024 : 1);
    std::string_view name = fields[0];
    if (name == "MemTotal:") {
      figures->total = bytes;
      have_total = true;
    } else if (name == "MemAvailable:") {
      figures->available = bytes;
      have_available = true;
    } else if (name == "MemFree:") {
      free = bytes;
    } else if (name == "Buffers:") {
      buffers = bytes;
    } else if (name == "Cached:") {
      page_cache = bytes;
    } else if (name == "SReclaimable:") {
      reclaimable = bytes;
    } else if (name == "SwapTotal:") {
      figures->swap_total = bytes;
    } else if (name == "SwapFree:") {
      figures->swap_free = bytes;
    }
  });
  if (!have_total) return FAIL;
  // Kernels before 3.14 have no MemAvailable: estimate it as the free and the easily freed pages.
  if (!have_available) figures->available = std::min(figures->total, free + buffers + page_cache);
  // Reclaimable slab counts as cache here but is not part of the estimate above, while Buffers is
  // in the estimate and not in this sum.
  if (cached != nullptr) *cached = page_cache + reclaimable;
  return SUCCEED;
}

// ---- File systems ----

int fs_value_by_mode(std::string_view mode, uint64_t total, uint64_t free, ITEM_RESULT& result) {
  if (mode.empty() || mode == "total") {
    result_set_uint(&result, total);
  } else if (mode == "free") {
    result_set_uint(&result, free);
  } else if (mode == "used") {
    // `free` is what the caller may use, so space reserved for other users counts as used. With
    // total 1000 and free 250: used 750, pfree 25.0, pused 75.0.
    result_set_uint(&result, used_of(total, free));
  } else if (mode == "pfree") {
    return set_percentage(static_cast<double>(free), total, result);
  } else if (mode == "pused") {
    return set_percentage(static_cast<double>(used_of(total, free)), total, result);
  } else {
    return METRIC_FAIL;
  }
  return METRIC_OK;
}

std::string fs_discovery_json(const std::vector<FS_ENTRY>& entries) {
  std::vector<DISCOVERY_ROW> rows;
  for (const FS_ENTRY& entry : entries)
    rows.push_back({{"{#FSNAME}", entry.name}, {"{#FSTYPE}", entry.type}});
  return discovery_json(rows);
}

int metric_vfs_fs_size(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  std::string_view fs = request_param_or_empty(request, 0);
  if (fs.empty()) return METRIC_FAIL;
  std::string_view mode = request_param_or_empty(request, 1);
  // An unknown mode is refused before the file system is queried. This list must match
  // fs_value_by_mode: a mode added only there would still be rejected here.
  if (!mode.empty() && mode != "total" && mode != "free" && mode != "used" && mode != "pfree" &&
      mode != "pused")
    return METRIC_FAIL;
  uint64_t total = 0, free = 0;
  if (read_fs_space(std::string(fs), &total, &free) != SUCCEED) return METRIC_FAIL;
  return fs_value_by_mode(mode, total, free, result);
}

int metric_vfs_fs_discovery(const ITEM_REQUEST&, ITEM_RESULT& result) {
  std::vector<FS_ENTRY> entries;
  if (read_fs_list(&entries) != SUCCEED) return METRIC_FAIL;
  result_set_string(&result, fs_discovery_json(entries));
  return METRIC_OK;
}

// ---- Network interfaces and ports ----

const HOST_IF_ROW* find_interface(std::string_view wanted, const std::vector<HOST_IF_ROW>& rows,
                                  const std::vector<HOST_IF_ADDRESS>& addresses) {
  // Rows are tried in order, each by name and then by its addresses, so an earlier row that
  // matches by address wins over a later one that matches by name. Comparison is exact, case
  // included. The pointer returned leads into `rows`.
  for (const HOST_IF_ROW& row : rows) {
    if (row.name == wanted) return &row;
    for (const HOST_IF_ADDRESS& address : addresses) {
      if (address.index == row.index && address.address == wanted) return &row;
    }
  }
  return nullptr;
}

std::optional<uint64_t> if_value_by_mode(HOST_IF_DIRECTION direction, std::string_view mode,
                                         const HOST_IF_ROW& r) {
  // HOST_IF_TOTAL differs from both single directions, so it turns both flags on. With 100 octets
  // in and 40 out, the three directions give 100, 40 and 140.
  const bool in = direction != HOST_IF_OUT, out = direction != HOST_IF_IN;
  uint64_t value = 0;
  if (mode.empty() || mode == "bytes") {
    value = (in ? r.in_octets : 0) + (out ? r.out_octets : 0);
  } else if (mode == "packets") {
    value = (in ? r.in_ucast + r.in_nucast : 0) + (out ? r.out_ucast + r.out_nucast : 0);
  } else if (mode == "errors") {
    value = (in ? r.in_errors : 0) + (out ? r.out_errors : 0);
  } else if (mode == "dropped") {
    // Packets of an unknown protocol count as dropped; only the incoming side has such a counter.
    value = (in ? r.in_discards + r.in_unknown : 0) + (out ? r.out_discards : 0);
  } else {
    // An empty optional keeps an unknown mode apart from a counter that is really 0.
    return std::nullopt;
  }
  return value;
}

const char* if_type_name(uint32_t type) {
  switch (type) {
    case 1:
      return "Other";
    case 6:
      return "Ethernet";
    case 9:
      return "Token Ring";
    case 23:
      return "PPP";
    case 24:
      return "Software Loopback";
    case 37:
      return "ATM";
    case 71:
      return "IEEE 802.11 Wireless";
    case 131:
      return "Tunnel type encapsulation";
    case 144:
      return "IEEE 1394 Firewire";
    default:
      return "unknown";
  }
}

const char* if_admin_status_name(uint32_t status) {
  switch (status) {
    case 0:
      return "disabled";
    case 1:
      return "enabled";
    default:
      return "unknown";
  }
}

std::string if_list_text(const std::vector<HOST_IF_ROW>& rows,
                         const std::vector<HOST_IF_ADDRESS>& addresses) {
  std::string text;
  text.reserve(512);
  for (const HOST_IF_ROW& row : rows) {
    // An interface with several addresses shows only the first one listed; one with none shows a
    // dash, so the column is never blank.
    const char* address = "-";
    for (const HOST_IF_ADDRESS& a : addresses) {
      if (a.index == row.index) {
        address = a.address.c_str();
        break;
      }
    }
    // The widths follow the longest entries: "Tunnel type encapsulation" has 25 characters,
    // "disabled" 8 and a dotted IPv4 address at most 15. The name comes last, where its length
    // cannot shift another column.
    text += yvn_format("%-25s %-8s %-15s %s\n", if_type_name(row.type),
                       if_admin_status_name(row.admin_status), address, row.name.c_str());
  }
  return text;
}

std::string if_discovery_json(const std::vector<HOST_IF_ROW>& rows) {
  std::vector<DISCOVERY_ROW> objects;
  for (const HOST_IF_ROW& row : rows) objects.push_back({{"{#IFNAME}", row.name}});
  return discovery_json(objects);
}

int metric_net_if_in(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  return net_if_handler(HOST_IF_IN, request, result);
}
int metric_net_if_out(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  return net_if_handler(HOST_IF_OUT, request, result);
}
int metric_net_if_total(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  return net_if_handler(HOST_IF_TOTAL, request, result);
}

int metric_net_if_discovery(const ITEM_REQUEST&, ITEM_RESULT& result) {
  std::vector<HOST_IF_ROW> rows;
  if (read_if_rows(&rows) != SUCCEED) return METRIC_FAIL;
  result_set_string(&result, if_discovery_json(rows));
  return METRIC_OK;
}

int metric_net_if_list(const ITEM_REQUEST&, ITEM_RESULT& result) {
  std::vector<HOST_IF_ROW> rows;
  std::vector<HOST_IF_ADDRESS> addresses;
  if (read_if_addresses(&addresses) != SUCCEED) return METRIC_FAIL;
  if (read_if_rows(&rows) != SUCCEED) return METRIC_FAIL;
  result_set_text(&result, if_list_text(rows, addresses));
  return METRIC_OK;
}

// The value is 1 when the port is among the listening ones and 0 when it is not; a list that
// cannot be read fails the item instead of reporting 0. The range limit makes the number fit
// `port`.
int metric_net_tcp_listen(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) != 1) return METRIC_FAIL;
  std::string_view text = request_param_or_empty(request, 0);
  uint16_t port = 0;
  if (text.empty() || parse_uint_range(text, text.size(), &port, sizeof(port), 0, 65535) != SUCCEED)
    return METRIC_FAIL;
  std::vector<uint16_t> ports;
  if (read_tcp_listen_ports(&ports) != SUCCEED) return METRIC_FAIL;
  result_set_uint(&result, std::find(ports.begin(), ports.end(), port) != ports.end() ? 1 : 0);
  return METRIC_OK;
}

std::vector<HOST_IF_ROW> parse_proc_net_dev(std::string_view text) {
  std::vector<HOST_IF_ROW> rows;
  for_each_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // The two heading lines of /proc/net/dev contain no colon and are dropped here.
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    // Splitting after the colon matters because the first counter may follow it without a blank,
    // as in "eth0:1234".
    std::vector<std::string_view> f = split_fields(line.substr(colon + 1));
    // A full row has eight receive and eight transmit columns; a shorter one is skipped whole, so
    // the indexes below stay in range.
    if (name.empty() || f.size() < 16) return;
    HOST_IF_ROW row;
    row.name = std::string(name);
    uint64_t rx_packets = parse_u64(f[1]), rx_multicast = parse_u64(f[7]);
    row.in_octets = parse_u64(f[0]);
    // The packet count includes multicast, so it is divided into two parts that always add up to
    // it. 100 packets with 30 multicast give 70 and 30; if multicast reads 120, they give 0 and
    // 100.
    row.in_ucast = rx_packets > rx_multicast ? rx_packets - rx_multicast : 0;
    row.in_nucast = rx_packets - row.in_ucast;
    row.in_errors = parse_u64(f[2]);
    row.in_discards = parse_u64(f[3]);
    row.out_octets = parse_u64(f[8]);
    // The transmit side has no multicast column, so all packets go here and out_nucast stays 0.
    row.out_ucast = parse_u64(f[9]);
    row.out_errors = parse_u64(f[10]);
    row.out_discards = parse_u64(f[11]);
    rows.push_back(std::move(row));
  });
  return rows;
}

// Ports are appended without clearing the vector, so one vector can collect both the IPv4 and IPv6
// tables. The same port may then appear more than once.
void parse_proc_net_tcp(std::string_view text, std::vector<uint16_t>* ports) {
  constexpr std::string_view LISTEN_STATE = "0A";
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> f = split_fields(line);
    // "sl local_address rem_address st ...": the local address is "hex address:hex port".
    if (f.size() < 4 || f[3] != LISTEN_STATE) return;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return;
    // strtoul needs a terminated string, which a view into the line is not. For "0100007F:0016"
    // the copy is "0016", read as hexadecimal: port 22.
    std::string port_text(f[1].substr(colon + 1));
    char* end = nullptr;
    unsigned long port = std::strtoul(port_text.c_str(), &end, 16);
    // Drops a row whose port is empty, has characters left over or exceeds 16 bits.
    if (end == port_text.c_str() || *end != '\0' || port > 65535) return;
    ports->push_back(static_cast<uint16_t>(port));
  });
}

// ---- Processes ----

namespace {

// Indexed by PROC_ATTRIBUTE, so the order must be that of the enum: "pf" at index 2 is PROC_PF. A
// new enum value needs its name here too, or the lookup would compare against a null pointer.
constexpr const char* PROC_ATTRIBUTE_NAMES[PROC_ATTRIBUTE_COUNT] = {
    "vmsize",    "wkset",      "pf",         "ktime",       "utime",      "gdiobj",     "userobj",
    "io_read_b", "io_read_op", "io_write_b", "io_write_op", "io_other_b", "io_other_op"};

}  // namespace

int proc_attribute_by_name(std::string_view name) {
  if (name.empty()) return PROC_VMSIZE;
  for (int i = 0; i < PROC_ATTRIBUTE_COUNT; i++) {
    if (name == PROC_ATTRIBUTE_NAMES[i]) return i;
  }
  return -1;
}

bool proc_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts are needed because tolower is undefined for negative values, which bytes above 127
    // become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_proc_fold_type(std::string_view type) {
  return type.empty() || type == "min" || type == "max" || type == "avg" || type == "sum";
}

// Folds in one pass, with `count` holding how many readings have been taken so far. When no entry
// has a value the result is 0.0, not an empty optional, which is kept for an unknown type.
std::optional<double> fold_proc_values(std::string_view type,
                                       const std::vector<PROC_ENTRY>& entries) {
  if (!is_proc_fold_type(type)) return std::nullopt;
  double value = 0.0;
  int count = 0;
  for (const PROC_ENTRY& entry : entries) {
    if (!entry.value) continue;
    double reading = *entry.value;
    if (type == "min") {
      // The first reading is taken unconditionally; otherwise the initial 0.0 would win over any
      // positive minimum, and likewise over any negative maximum.
      if (count == 0 || reading < value) value = reading;
    } else if (type == "max") {
      if (count == 0 || reading > value) value = reading;
    } else if (type == "sum") {
      value += reading;
    } else {
      // Running mean, for "avg" and the empty type. Readings 10, 20 and 60 give 10, then 15, then
      // (60 + 2 * 15) / 3 = 30.
      value = (reading + count * value) / (count + 1);
    }
    count++;
  }
  return value;
}

int metric_proc_num(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 2) return METRIC_FAIL;
  PROC_QUERY query;
  query.name = std::string(request_param_or_empty(request, 0));
  std::string_view user = request_param_or_empty(request, 1);
  // User names are requested only when there is a user to compare with.
  query.want_user = !user.empty();
  std::vector<PROC_ENTRY> entries;
  if (read_processes(query, &entries) != SUCCEED) return METRIC_FAIL;
  uint64_t count = 0;
  for (const PROC_ENTRY& entry : entries) {
    // An empty filter matches every process. With a filter set, a process whose name or user could
    // not be read is not counted.
    if (!query.name.empty() && (!entry.name || !proc_name_equal(*entry.name, query.name))) continue;
    if (!user.empty() && (!entry.user || !proc_name_equal(*entry.user, user))) continue;
    count++;
  }
  result_set_uint(&result, count);
  return METRIC_OK;
}

int metric_proc_info(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 3) return METRIC_FAIL;
  std::string_view process = request_param_or_empty(request, 0);
  if (process.empty()) return METRIC_FAIL;
  int attribute = proc_attribute_by_name(request_param_or_empty(request, 1));
  std::string_view type = request_param_or_empty(request, 2);
  // Attribute and type are checked before the process list is read, so a bad parameter costs no
  // scan.
  if (attribute < 0 || !is_proc_fold_type(type)) return METRIC_FAIL;

  PROC_QUERY query;
  query.name = std::string(process);
  query.attribute = attribute;
  std::vector<PROC_ENTRY> entries;
  if (read_processes(query, &entries) != SUCCEED) return METRIC_FAIL;
  std::vector<PROC_ENTRY> matching;
  for (PROC_ENTRY& entry : entries) {
    // The name is compared again here, so the fold sees only matching processes whatever the
    // reader returned. Entries may be moved from because `entries` is not used afterwards.
    if (entry.name && proc_name_equal(*entry.name, process)) matching.push_back(std::move(entry));
  }
  // A process that is not running yields 0.0 and the item succeeds, as the fold of an empty list
  // does.
  std::optional<double> value = fold_proc_values(type, matching);
  if (!value) return METRIC_FAIL;
  result_set_float(&result, *value);
  return METRIC_OK;
}
