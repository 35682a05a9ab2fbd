// Services and WMI exist only on Windows: on Linux their items are not supported.
#include "yvnsysinfo/metric_tables.h"

namespace {

int only_on_windows(ITEM_RESULT& result, const char* what) {
  result_set_message(&result, std::string(what) + " are only available on Windows.");
  return METRIC_FAIL;
}

}  // namespace

int metric_service_state(const ITEM_REQUEST&, ITEM_RESULT& result) {
  return only_on_windows(result, "Services");
}
int metric_services(const ITEM_REQUEST&, ITEM_RESULT& result) {
  return only_on_windows(result, "Services");
}
int metric_wmi_get(const ITEM_REQUEST&, ITEM_RESULT& result) {
  return only_on_windows(result, "WMI queries");
}
