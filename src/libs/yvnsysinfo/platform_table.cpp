// The platform metric table: items measured through the operating system's own interfaces. The
// rows are the same on every platform; each platform folder supplies the handlers.
#include "yvnsysinfo/metric_tables.h"

namespace {

constexpr unsigned P = METRIC_FLAG_PARAMS;

constexpr METRIC_ROW platform_metrics[] = {
    {"vfs.fs.size", P, metric_vfs_fs_size, "c:,free"},
    {"vfs.fs.discovery", 0, metric_vfs_fs_discovery, nullptr},
    {"net.tcp.listen", P, metric_net_tcp_listen, "80"},
    {"net.if.in", P, metric_net_if_in, "MS TCP Loopback interface,bytes"},
    {"net.if.out", P, metric_net_if_out, "MS TCP Loopback interface,bytes"},
    {"net.if.total", P, metric_net_if_total, "MS TCP Loopback interface,bytes"},
    {"net.if.discovery", 0, metric_net_if_discovery, nullptr},
    {"net.if.list", 0, metric_net_if_list, nullptr},
    {"vm.memory.size", P, metric_vm_memory_size, "free"},
    {"proc.num", P, metric_proc_num, "svchost.exe"},
    {"system.cpu.util", P, metric_system_cpu_util, "all,system,avg1"},
    {"system.cpu.load", P, metric_system_cpu_load, "all,avg1"},
    {"system.cpu.num", P, metric_system_cpu_num, "online"},
    {"system.sw.arch", 0, metric_system_sw_arch, nullptr},
    {"system.swap.size", P, metric_system_swap_size, "all,free"},
    {"system.uptime", 0, metric_system_uptime, nullptr},
    {"system.uname", 0, metric_system_uname, nullptr},
    {"service_state", P, metric_service_state, "Yelvan Agent"},
    {"services", P, metric_services, nullptr},
    {"perf_counter", P, metric_perf_counter, "\\System\\Processes"},
    {"proc_info", P, metric_proc_info, "svchost.exe"},
    // Named counters from PerfCounter lines are reached through aliases to this key; print mode
    // leaves it out.
    {"__UserPerfCounter", P, metric_user_perf_counter, ""},
    {"wmi.get", P, metric_wmi_get, "root\\cimv2,select Caption from Win32_OperatingSystem"},
};

}  // namespace

std::span<const METRIC_ROW> platform_metric_table() { return platform_metrics; }
