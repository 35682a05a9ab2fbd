// Handlers of the items whose measurement is still to be written. Each fails without a message,
// so its item answers "YVN_NOTSUPPORTED"; a handler leaves this file when it is written.
#include "yvnsysinfo/metric_tables.h"

int metric_web_page_get(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_web_page_perf(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_web_page_regexp(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_dns(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_dns_record(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_port(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_vfs_fs_size(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_vfs_fs_discovery(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_listen(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_if_in(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_if_out(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_if_total(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_if_discovery(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_if_list(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_vm_memory_size(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_proc_num(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_sw_arch(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_swap_size(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_uptime(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_uname(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_service_state(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_services(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_proc_info(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_wmi_get(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_service(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_service_perf(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
