// Handlers of the items whose measurement is still to be written. Each fails without a message,
// so its item answers "YVN_NOTSUPPORTED"; a handler leaves this file when it is written.
#include "yvnsysinfo/metric_tables.h"

int metric_web_page_get(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_web_page_perf(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_web_page_regexp(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_dns(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_dns_record(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_port(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_service(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_net_tcp_service_perf(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
