// Tests of the host items: the mode tables and sums over given figures, the parsers of recorded
// Linux texts, the product table of system.uname, the folding of proc_info, and the parameter
// rules of the handlers over the real system of the build.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "handler_call.h"
#include "open_handles.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/common/software.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

using Params = std::vector<std::optional<std::string>>;

// Checks the host items in two layers. Most tests feed fixed figures, rows or recorded /proc texts
// to functions that need no system, so the answers are exact on any platform. The last two call
// the real handlers, where values are only bounded, bad parameters must be refused, and repeated
// calls must not raise the count of open handles. outcome() turns a status and a result into one
// short string, which lets a table hold values of different types and failures side by side.
constexpr uint64_t GIB = 1024ull * 1024 * 1024;

// "u:<value>", "d:<value with 1 decimal>" or "fail".
std::string outcome(int status, const ITEM_RESULT& result) {
  // The status comes first, since a failed result holds no value to read. The prefix keeps an
  // integer 75 apart from a float 75.0, and one decimal hides rounding noise. "other" equals no
  // expected string, so an unforeseen type fails the test.
  if (status != METRIC_OK) return "fail";
  if (result.value_types & RESULT_UINT) return "u:" + std::to_string(result.uint_value);
  if (result.value_types & RESULT_FLOAT) {
    char text[64];
    snprintf(text, sizeof text, "d:%.1f", result.float_value);
    return text;
  }
  return "other";
}

TEST(HostItems, MemoryAndSwapModes) {
  // In order: memory total and available, swap total and free. The mode "free" gives the available
  // figure, and used is 8 - 2 = 6 GiB, or 75 percent.
  MEMORY_FIGURES f{8 * GIB, 2 * GIB, 4 * GIB, 1 * GIB};
  const struct {
    const char* mode;
    std::string expected;
  } memory[] = {
      {"", "u:" + std::to_string(8 * GIB)},
      {"total", "u:" + std::to_string(8 * GIB)},
      {"free", "u:" + std::to_string(2 * GIB)},
      {"available", "u:" + std::to_string(2 * GIB)},
      {"used", "u:" + std::to_string(6 * GIB)},
      {"pused", "d:75.0"},
      {"pavailable", "d:25.0"},
      {"Total", "fail"},
      {"cached", "fail"},
      {"bogus", "fail"},
  };
  for (const auto& c : memory) {
    ITEM_RESULT result;
    // The result is passed by reference and read only inside outcome(), after the call that fills
    // it, so the order in which the arguments are evaluated does not matter.
    EXPECT_EQ(outcome(memory_value_by_mode(c.mode, f, result), result), c.expected) << c.mode;
  }
  // An empty type means the total. Percentages exist for memory and file systems but not in this
  // swap function.
  const struct {
    const char* type;
    std::string expected;
  } swap[] = {{"", "u:" + std::to_string(4 * GIB)},
              {"free", "u:" + std::to_string(1 * GIB)},
              {"used", "u:" + std::to_string(3 * GIB)},
              {"pfree", "fail"}};
  for (const auto& c : swap) {
    ITEM_RESULT result;
    EXPECT_EQ(outcome(swap_value_by_type(c.type, f, result), result), c.expected) << c.type;
  }
}

TEST(HostItems, PercentagesOfNothingFailAndUsedNeverUnderflows) {
  // With a total of 0 a percentage would divide by zero, so the mode fails instead of storing a
  // meaningless number.
  MEMORY_FIGURES empty{0, 0, 0, 0};
  for (const char* mode : {"pused", "pavailable"}) {
    ITEM_RESULT result;
    EXPECT_EQ(memory_value_by_mode(mode, empty, result), METRIC_FAIL) << mode;
  }
  // The available figure is read a moment after the total and may exceed it.
  MEMORY_FIGURES racing{100, 150, 10, 20};
  // Unsigned 100 - 150 would wrap to a value near 2^64; used is held at 0 instead. Swap, with 10 -
  // 20, follows the same rule.
  ITEM_RESULT used, swap_used;
  EXPECT_EQ(outcome(memory_value_by_mode("used", racing, used), used), "u:0");
  EXPECT_EQ(outcome(swap_value_by_type("used", racing, swap_used), swap_used), "u:0");

  // File systems keep both rules: no percentage of a zero total, and used is 0 when free exceeds
  // total, as in the last row. Here free is the figure itself, and an empty mode gives the total.
  const struct {
    const char* mode;
    uint64_t total, free;
    std::string expected;
  } fs[] = {
      {"pfree", 100, 25, "d:25.0"}, {"pused", 100, 25, "d:75.0"}, {"used", 100, 25, "u:75"},
      {"", 100, 25, "u:100"},       {"free", 100, 25, "u:25"},    {"pfree", 0, 0, "fail"},
      {"pused", 0, 0, "fail"},      {"avail", 100, 25, "fail"},   {"used", 10, 20, "u:0"},
  };
  for (const auto& c : fs) {
    ITEM_RESULT result;
    EXPECT_EQ(outcome(fs_value_by_mode(c.mode, c.total, c.free, result), result), c.expected)
        << c.mode;
  }
}

// The counters differ from one another, so a value taken from the wrong field shows up in the
// sums. Index 7 ties the row to its addresses in the lookup test, and the two octet counters add
// up to more than 32 bits hold.
HOST_IF_ROW sample_row() {
  HOST_IF_ROW row;
  row.index = 7;
  row.type = 6;
  row.admin_status = 1;
  row.name = "Intel(R) Ethernet Connection";
  row.in_octets = 3000000000;
  row.out_octets = 2000000000;
  row.in_ucast = 10, row.in_nucast = 1, row.out_ucast = 20, row.out_nucast = 2;
  row.in_errors = 3, row.out_errors = 4;
  row.in_discards = 5, row.in_unknown = 6, row.out_discards = 7;
  return row;
}

TEST(HostItems, InterfaceCountersByMode) {
  const HOST_IF_ROW row = sample_row();
  // Packets are unicast plus non-unicast: 10 + 1 in, 20 + 2 out, 33 in total. Dropped adds unknown
  // protocols to the discards on the way in, 5 + 6 = 11, but has just the 7 discards on the way
  // out. An unknown mode, or one in the wrong case, gives no value.
  const struct {
    HOST_IF_DIRECTION direction;
    const char* mode;
    std::optional<uint64_t> expected;
  } cases[] = {
      {HOST_IF_IN, "", 3000000000},
      {HOST_IF_OUT, "bytes", 2000000000},
      // Summed in 64 bits: the sum of the two 32-bit counters does not wrap.
      {HOST_IF_TOTAL, "bytes", 5000000000},
      {HOST_IF_IN, "packets", 11},
      {HOST_IF_OUT, "packets", 22},
      {HOST_IF_TOTAL, "packets", 33},
      {HOST_IF_IN, "errors", 3},
      {HOST_IF_TOTAL, "errors", 7},
      {HOST_IF_IN, "dropped", 11},
      {HOST_IF_OUT, "dropped", 7},
      {HOST_IF_TOTAL, "dropped", 18},
      {HOST_IF_IN, "bogus", std::nullopt},
      {HOST_IF_TOTAL, "Bytes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(if_value_by_mode(c.direction, c.mode, row), c.expected);
}

TEST(HostItems, InterfaceFoundByNameOrAddressAndListed) {
  HOST_IF_ROW loopback;
  loopback.index = 1;
  loopback.type = 24;
  loopback.admin_status = 1;
  loopback.name = "lo";
  // Same row as in the counter test but switched off, to get "disabled" in the listing.
  HOST_IF_ROW other = sample_row();
  other.admin_status = 0;
  HOST_IF_ROW odd;
  odd.index = 9;
  // Neither this type nor the status 5 below is known; both must print as "unknown" and not drop
  // the row.
  odd.type = 1000;
  odd.admin_status = 5;
  odd.name = "x";
  std::vector<HOST_IF_ROW> rows{loopback, other, odd};
  // Addresses refer to rows by index, not by position. Interface 7 has two: either one finds it,
  // but the listing prints just the first. Interface 9 has none and gets a dash.
  std::vector<HOST_IF_ADDRESS> addresses{{1, "127.0.0.1"}, {7, "192.168.1.10"}, {7, "10.0.0.1"}};

  // The result points into rows, so comparing addresses proves which element was found. Names must
  // match in full and with case, and an overlong name is simply not found.
  EXPECT_EQ(find_interface("lo", rows, addresses), &rows[0]);
  EXPECT_EQ(find_interface("192.168.1.10", rows, addresses), &rows[1]);
  EXPECT_EQ(find_interface("10.0.0.1", rows, addresses), &rows[1]);
  EXPECT_EQ(find_interface("Intel(R) Ethernet Connection", rows, addresses), &rows[1]);
  EXPECT_EQ(find_interface("LO", rows, addresses), nullptr);
  EXPECT_EQ(find_interface("10.0.0.2", rows, addresses), nullptr);
  EXPECT_EQ(find_interface(std::string(300, 'a'), rows, addresses), nullptr);

  EXPECT_EQ(if_list_text(rows, addresses),
            "Software Loopback         enabled  127.0.0.1       lo\n"
            "Ethernet                  disabled 192.168.1.10    Intel(R) Ethernet Connection\n"
            "unknown                   unknown  -               x\n");
  EXPECT_EQ(if_list_text({}, {}), "");
  // Searching for a fragment leaves the order of the members open, but it does fix the spacing: no
  // blank after the colon.
  EXPECT_NE(if_discovery_json(rows).find("\"{#IFNAME}\":\"Intel(R) Ethernet Connection\""),
            std::string::npos);
}

TEST(HostItems, FileSystemDiscoveryJson) {
  std::string json = fs_discovery_json({{"C:", "NTFS"}, {"D:", "UNKNOWN"}});
  EXPECT_NE(json.find("\"{#FSNAME}\":\"C:\""), std::string::npos);
  EXPECT_NE(json.find("\"{#FSTYPE}\":\"NTFS\""), std::string::npos);
  EXPECT_NE(json.find("\"{#FSTYPE}\":\"UNKNOWN\""), std::string::npos);
  EXPECT_NE(json.find("\"data\":["), std::string::npos);
}

TEST(HostItems, ProcNetDev) {
  // The two heading lines and the row with too few columns must be passed over. The lo counter is
  // 2^32 + 100, so keeping 32 bits would turn it into 100.
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 4294967396   1000    1    2    0     0          0         0 4294967396   1000    "
      "0    0    0     0       0          0\n"
      "  eth0:  500  10  3  4  0  0  0  6  700  20  5  7  0  0  0  0\n"
      "broken: 1 2 3\n";
  std::vector<HOST_IF_ROW> rows = parse_proc_net_dev(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "lo");
  EXPECT_EQ(rows[0].in_octets, 4294967396u);
  EXPECT_EQ(rows[0].in_ucast + rows[0].in_nucast, 1000u);
  EXPECT_EQ(rows[1].name, "eth0");
  // The packet column includes multicast, so unicast is the difference, 10 - 6 = 4. Adding the two
  // again, as the packets mode does, gives back 10.
  EXPECT_EQ(rows[1].in_ucast, 4u);
  EXPECT_EQ(rows[1].in_nucast, 6u);
  EXPECT_EQ(rows[1].in_errors, 3u);
  EXPECT_EQ(rows[1].in_discards, 4u);
  EXPECT_EQ(rows[1].out_octets, 700u);
  EXPECT_EQ(rows[1].out_ucast, 20u);
  EXPECT_EQ(rows[1].out_errors, 5u);
  EXPECT_EQ(rows[1].out_discards, 7u);
}

TEST(HostItems, ProcNetTcpListeningPorts) {
  // Ports are hexadecimal: 2742 is 10050, 0016 is 22 and 1F90 is 8080. State 0A marks a listening
  // socket; row 2 has state 01 and adds nothing, although its port is the same as that of row 0.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
      "   0: 0100007F:2742 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0\n"
      "   2: 0100007F:2742 0100007F:C350 01 00000000:00000000 00:00000000 00000000  0\n"
      "   3: garbage\n";
  // This text has no heading and its first line must still count, so the parser cannot blindly
  // skip one line.
  const char* v6 =
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A x\n";
  std::vector<uint16_t> ports;
  parse_proc_net_tcp(v4, &ports);
  // The second call appends to the same vector, which is how IPv4 and IPv6 ports end up in one
  // list.
  parse_proc_net_tcp(v6, &ports);
  EXPECT_EQ(ports, (std::vector<uint16_t>{10050, 22, 8080}));
}

TEST(HostItems, ProcMeminfo) {
  MEMORY_FIGURES f;
  uint64_t cached = 0;
  ASSERT_EQ(
      parse_proc_meminfo("MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable: 6000 kB\n"
                         "Buffers: 100 kB\nCached: 2000 kB\nSReclaimable: 300 kB\n"
                         "SwapTotal: 4000 kB\nSwapFree: 3000 kB\n",
                         &f, &cached),
      SUCCEED);
  EXPECT_EQ(f.total, 16000u * 1024);
  EXPECT_EQ(f.available, 6000u * 1024);
  EXPECT_EQ(f.swap_total, 4000u * 1024);
  EXPECT_EQ(f.swap_free, 3000u * 1024);
  // Cached plus SReclaimable, 2000 + 300 kB; Buffers is not part of it.
  EXPECT_EQ(cached, 2300u * 1024);

  // Without MemAvailable (old kernels) the free and easily freed pages stand in for it.
  MEMORY_FIGURES old;
  ASSERT_EQ(
      parse_proc_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n",
                         &old, nullptr),
      SUCCEED);
  // MemFree, Buffers and Cached: 100 + 10 + 20 kB. The second output may be nullptr when the
  // cached figure is not wanted.
  EXPECT_EQ(old.available, 130u * 1024);
  MEMORY_FIGURES none;
  // MemTotal is required; without it the text is refused.
  EXPECT_EQ(parse_proc_meminfo("MemFree: 1 kB\n", &none, nullptr), FAIL);
}

TEST(HostItems, UnameProductTable) {
  // In the expected names, type 1 gives desktop products, while 2 and 3 give servers.
  auto version = [](unsigned major, unsigned minor, unsigned build, unsigned type) {
    OS_VERSION v;
    v.major = major, v.minor = minor, v.build = build, v.platform_id = 2, v.product_type = type;
    return v;
  };
  PRODUCT_FACTS pro_x64;
  // Architecture 9 supplies the "x64" at the end and product number 48 the word "Professional".
  pro_x64.processor_architecture = 9;
  pro_x64.product_info = 48;
  EXPECT_EQ(format_windows_uname("HOST1", version(6, 3, 9600, 1), pro_x64),
            "Windows HOST1 6.3.9600 Microsoft Windows 8.1 Professional x64");

  PRODUCT_FACTS none;
  // Version 10.0 is shared by several products, so the build decides: 19045 is Windows 10 and
  // 22631 is Windows 11, and servers are told apart the same way. An unknown 6.x still gets the
  // plain family name, but 4.0 gets an empty one. The names start with a space so that they can be
  // appended directly.
  const struct {
    OS_VERSION v;
    PRODUCT_FACTS facts;
    const char* name;
  } cases[] = {
      {version(10, 0, 19045, 1), pro_x64, " Microsoft Windows 10 Professional"},
      {version(10, 0, 22631, 1), pro_x64, " Microsoft Windows 11 Professional"},
      {version(10, 0, 14393, 3), none, " Microsoft Windows Server 2016"},
      {version(10, 0, 17763, 2), none, " Microsoft Windows Server 2019"},
      {version(10, 0, 20348, 3), none, " Microsoft Windows Server 2022"},
      {version(6, 1, 7601, 3), none, " Microsoft Windows Server 2008 R2"},
      {version(6, 0, 6002, 1), none, " Microsoft Windows Vista"},
      {version(6, 5, 1, 1), none, " Microsoft Windows"},
      {version(5, 0, 2195, 1), none, " Microsoft Windows 2000 Professional"},
      {version(5, 1, 2600, 1), none, " Microsoft Windows XP Professional"},
      {version(4, 0, 1381, 1), none, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_product_name(c.v, c.facts), c.name);

  OS_VERSION server2003 = version(5, 2, 3790, 3);
  server2003.suite_mask = 0x2;
  EXPECT_EQ(windows_product_name(server2003, none),
            " Microsoft Windows Server 2003 Enterprise Edition");
  OS_VERSION xp_home = version(5, 1, 2600, 1);
  xp_home.suite_mask = 0x200;
  PRODUCT_FACTS media;
  // The media center flag takes precedence over the home bit of the suite mask.
  media.media_center = true;
  EXPECT_EQ(windows_product_name(xp_home, none), " Microsoft Windows XP Home Edition");
  EXPECT_EQ(windows_product_name(xp_home, media), " Microsoft Windows XP Media Center Edition");

  // The service pack goes between the product and the architecture. The empty host name must leave
  // no double space behind "Windows".
  OS_VERSION sp = version(6, 1, 7601, 1);
  sp.service_pack = "Service Pack 1";
  PRODUCT_FACTS x86;
  x86.processor_architecture = 0;
  EXPECT_EQ(format_windows_uname("", sp, x86),
            "Windows 6.1.7601 Microsoft Windows 7 Service Pack 1 x86");
  EXPECT_STREQ(arch_name(6), "Intel Itanium-based");
  // An architecture without a name gives nullptr, so callers must check before they use the text.
  EXPECT_EQ(arch_name(12), nullptr);
  EXPECT_STREQ(arch_name_of_machine("x86_64"), "x64");
  EXPECT_STREQ(arch_name_of_machine("i686"), "x86");
  EXPECT_EQ(arch_name_of_machine("aarch64"), nullptr);
}

TEST(HostItems, ProcInfoFolding) {
  std::vector<PROC_ENTRY> entries(4);
  entries[0].value = 4.0;
  entries[1].value = 2.0;
  // Sum is 4 + 2 + 6 = 12 and the average 12 / 3 = 4. Counting the unread entry would give 3.
  entries[2].value = std::nullopt;  // could not be read: left out, not taken as 0
  entries[3].value = 6.0;
  EXPECT_EQ(fold_proc_values("min", entries), 2.0);
  EXPECT_EQ(fold_proc_values("max", entries), 6.0);
  EXPECT_EQ(fold_proc_values("sum", entries), 12.0);
  EXPECT_EQ(fold_proc_values("avg", entries), 4.0);
  EXPECT_EQ(fold_proc_values("", entries), 4.0);
  EXPECT_EQ(fold_proc_values("Avg", entries), std::nullopt);
  // No entries fold to 0 and not to a failure; proc.info relies on this for a process that is not
  // running, as the handler test below shows.
  EXPECT_EQ(fold_proc_values("min", {}), 0.0);

  // An empty name selects the default attribute, and -1 means unknown. Attribute names are
  // compared with case but process names are not, though the extension must be there.
  EXPECT_EQ(proc_attribute_by_name(""), PROC_VMSIZE);
  EXPECT_EQ(proc_attribute_by_name("io_other_op"), PROC_IO_OTHER_OP);
  EXPECT_EQ(proc_attribute_by_name("VMSIZE"), -1);
  EXPECT_TRUE(proc_name_equal("svchost.exe", "SVCHOST.EXE"));
  EXPECT_FALSE(proc_name_equal("svchost.exe", "svchost"));
}

// The handlers over the real system: what any host has, and the parameter rules.
TEST(HostItems, HandlersOnThisSystem) {
  Call total = call(metric_vm_memory_size, {});
  ASSERT_EQ(total.status, METRIC_OK);
  EXPECT_GT(total.result.uint_value, 0u);
  Call pused = call(metric_vm_memory_size, {"pused"});
  ASSERT_EQ(pused.status, METRIC_OK);
  // Strict bounds: a running system uses some memory but not all of it.
  EXPECT_GT(pused.result.float_value, 0.0);
  EXPECT_LT(pused.result.float_value, 100.0);

  Call procs = call(metric_proc_num, {});
  ASSERT_EQ(procs.status, METRIC_OK);
  // At least this test process is running.
  EXPECT_GT(procs.result.uint_value, 0u);
  Call none = call(metric_proc_info, {"no such process.exe", "wkset", "sum"});
  ASSERT_EQ(none.status, METRIC_OK);
  EXPECT_EQ(none.result.float_value, 0.0);

  Call listing = call(metric_net_if_list, {});
  ASSERT_EQ(listing.status, METRIC_OK);
  EXPECT_FALSE(listing.result.text_value.empty());
  EXPECT_EQ(listing.result.text_value.back(), '\n');
  EXPECT_EQ(call(metric_vfs_fs_discovery, {}).status, METRIC_OK);
  EXPECT_EQ(call(metric_system_sw_arch, {}).status, METRIC_OK);

  // The rows cover too many parameters, missing or empty required ones, unknown modes, and names
  // that no host has. Port 65536 is one above the largest port, and "http" shows that service
  // names are not resolved.
  const struct {
    METRIC_HANDLER handler;
    Params params;
  } refused[] = {
      {metric_vm_memory_size, {"free", "x"}},
      {metric_vm_memory_size, {"bogus"}},
      {metric_system_swap_size, {"sda1"}},
      {metric_system_swap_size, {"", "bogus"}},
      {metric_system_swap_size, {"", "", ""}},
      {metric_vfs_fs_size, {}},
      {metric_vfs_fs_size, {""}},
      {metric_vfs_fs_size, {"/", "avail"}},
      {metric_vfs_fs_size, {"/", "free", "x"}},
      {metric_net_if_in, {}},
      {metric_net_if_in, {"no such interface"}},
      {metric_net_if_out, {std::string(300, 'i')}},
      {metric_net_if_total, {"lo", "bytes", "x"}},
      {metric_net_tcp_listen, {}},
      {metric_net_tcp_listen, {""}},
      {metric_net_tcp_listen, {"65536"}},
      {metric_net_tcp_listen, {"80", "x"}},
      {metric_net_tcp_listen, {"http"}},
      {metric_proc_num, {"a", "b", "c"}},
      {metric_proc_info, {}},
      {metric_proc_info, {"x", "bogus"}},
      {metric_proc_info, {"x", "wkset", "median"}},
      {metric_proc_info, {"x", "wkset", "sum", "x"}},
      {metric_service_state, {}},
      {metric_service_state, {""}},
      {metric_services, {"bogus"}},
      {metric_services, {"", "Running"}},
      {metric_services, {"", "", "a", "b"}},
      {metric_wmi_get, {"root\\cimv2"}},
  };
  for (const auto& c : refused) {
    Call r = call(c.handler, c.params);
    // The message shows the first parameter; the check for an empty list must come first, because
    // indexing it would be undefined.
    EXPECT_EQ(r.status, METRIC_FAIL) << (c.params.empty() ? "" : c.params[0].value_or("(absent)"));
  }
}

// Every handle and descriptor a host item opens is released on every path, also when it fails.
TEST(HostItems, NoHandleOrDescriptorLeaks) {
  // One mode that succeeds, one whose support depends on the platform and one that fails, to take
  // different ways out of the handler.
  const Params cheap[] = {{"pused"}, {"cached"}, {"bogus"}};
  auto round = [&](int times) {
    for (int i = 0; i < times; i++) {
      for (const Params& p : cheap) call(metric_vm_memory_size, p);
      call(metric_system_swap_size, {});
      call(metric_vfs_fs_size, {"no such file system"});
      call(metric_net_if_in, {"no such interface"});
      call(metric_net_tcp_listen, {"1"});
      call(metric_system_uname, {});
      call(metric_wmi_get, {"root\\nowhere", "select x from y"});
      call(metric_service_state, {"no such service"});
      // The slower calls run on every 25th pass, starting with pass 0, so even the short warm-up
      // below reaches them once.
      if (i % 25 == 0) {
        call(metric_proc_num, {"", "nobody"});
        call(metric_proc_info, {"no such process", "io_read_b"});
        call(metric_vfs_fs_discovery, {});
        call(metric_net_if_list, {});
      }
    }
  };
  // Wine answers the handle count with 0; real systems count every handle.
  if (open_handle_count() <= 0) GTEST_SKIP() << "this system does not count the open handles";
  round(20);  // first uses set up what stays for the process (COM, loaded modules, caches)
  // Taken after the warm-up; otherwise handles that are opened once and kept would look like a
  // leak.
  const int before = open_handle_count();
  // A handle lost on each pass would add 250, and one lost in the slower calls 10, both well above
  // the allowance of 2 for handles that come and go on their own.
  round(250);
  EXPECT_LE(open_handle_count(), before + 2);
}

}  // namespace
