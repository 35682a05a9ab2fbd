// Handlers of the items whose measurement is still to be written. Each fails without a message,
// so its item answers "YVN_NOTSUPPORTED"; a handler leaves this file when it is written.
#include "yvnsysinfo/metric_tables.h"

