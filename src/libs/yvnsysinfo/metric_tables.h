// The built-in metric tables and the handlers their rows name (internal to yvnsysinfo).
// Tables are constant arrays registered by load_metric_tables in a fixed order.
#pragma once

#include <span>

#include "yvnsysinfo/sysinfo.h"

// One built-in row: key, METRIC_FLAG_* bits, handler, sample parameters (nullptr for none).
struct METRIC_ROW {
  const char* key;
  unsigned flags;
  METRIC_HANDLER handler;
  const char* arg;
};

// In registration order: agent, common, platform and simple-check tables; system.hostname is
// registered last on its own.
// The tables hold the sample parameters of Windows.
std::span<const METRIC_ROW> agent_metric_table();
std::span<const METRIC_ROW> common_metric_table();
std::span<const METRIC_ROW> platform_metric_table();
std::span<const METRIC_ROW> simple_metric_table();

// Sample parameters that differ on this system from the tables' (names and paths that exist
// here), by key; from win32/ and posix/.
struct METRIC_SAMPLE {
  const char* key;
  const char* arg;
};
std::span<const METRIC_SAMPLE> platform_sample_params();

// agent/agent.cpp
int metric_agent_hostname(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_agent_ping(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_agent_version(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/common.cpp
int metric_log(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_logrt(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_eventlog(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/command.cpp
int metric_system_run(const ITEM_REQUEST& request, ITEM_RESULT& result);
// The handler of every UserParameter row: its single parameter is the command line with the
// key's parameters already put in.
int user_parameter_handler(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/dns.cpp
int metric_net_dns(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_dns_record(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/file.cpp
int metric_vfs_file_size(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_time(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_exists(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_contents(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_regexp(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_regmatch(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_md5sum(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_file_cksum(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/http.cpp
int metric_web_page_get(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_web_page_perf(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_web_page_regexp(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/net.cpp
int metric_net_tcp_port(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_tcp_service(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_tcp_service_perf(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/system.cpp
int metric_system_localtime(const ITEM_REQUEST& request, ITEM_RESULT& result);
// win32/users.cpp: what perf_counter answers for the counter of logged-on users; posix/users.cpp:
// the login sessions of the user accounting database.
int metric_system_users_num(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/counters.cpp: the CPU items from the collector, and performance counters by path or by
// the name a PerfCounter line gave. metric_perf_counter is also the way other items read a
// counter by path.
int metric_system_cpu_num(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_system_cpu_util(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_system_cpu_load(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_perf_counter(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_user_perf_counter(const ITEM_REQUEST& request, ITEM_RESULT& result);

// win32/hostname.cpp, posix/hostname.cpp
int metric_system_hostname(const ITEM_REQUEST& request, ITEM_RESULT& result);

// common/host.cpp over the readers of win32/ and posix/ (memory, diskspace, netif, proc)
int metric_vm_memory_size(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_system_swap_size(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_fs_size(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_vfs_fs_discovery(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_if_in(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_if_out(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_if_total(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_if_discovery(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_if_list(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_net_tcp_listen(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_proc_num(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_proc_info(const ITEM_REQUEST& request, ITEM_RESULT& result);

// win32/software.cpp, posix/software.cpp
int metric_system_uname(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_system_sw_arch(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_system_uptime(const ITEM_REQUEST& request, ITEM_RESULT& result);

// win32/services.cpp, win32/wmi.cpp; posix/services.cpp (not supported there)
int metric_service_state(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_services(const ITEM_REQUEST& request, ITEM_RESULT& result);
int metric_wmi_get(const ITEM_REQUEST& request, ITEM_RESULT& result);
