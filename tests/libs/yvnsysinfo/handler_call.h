// Test helper: one evaluation of a metric handler with the given parameters.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/sysinfo.h"

struct Call {
  int status;
  ITEM_RESULT result;
};

// nullopt in `params`: a parameter that is absent.
inline Call call(METRIC_HANDLER handler, const std::vector<std::optional<std::string>>& params) {
  ITEM_REQUEST request;
  request.params = params;
  Call c;
  c.status = handler(request, c.result);
  return c;
}
