// Handlers of the items whose measurement is still to be written. Each fails without a message,
// so its item answers "YVN_NOTSUPPORTED"; a handler leaves this file when it is written.
#include "yvnsysinfo/metric_tables.h"

int metric_system_cpu_util(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_cpu_load(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_system_cpu_num(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_perf_counter(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
int metric_user_perf_counter(const ITEM_REQUEST&, ITEM_RESULT&) { return METRIC_FAIL; }
