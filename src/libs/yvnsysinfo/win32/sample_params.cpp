// Sample parameters of print mode on Windows: the tables' own.
#include "yvnsysinfo/metric_tables.h"

std::span<const METRIC_SAMPLE> platform_sample_params() { return {}; }
