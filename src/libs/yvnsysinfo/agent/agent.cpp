// The agent.* items: the agent's own host name, its liveness and its version.
#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// Binds three keys to handlers that ignore the request and answer from the agent's settings or
// from constants; agent_metric_table hands the rows out as a span over static storage.
constexpr METRIC_ROW agent_metrics[] = {
    {"agent.hostname", 0, metric_agent_hostname, nullptr},
    {"agent.ping", 0, metric_agent_ping, nullptr},
    {"agent.version", 0, metric_agent_version, nullptr},
};

}  // namespace

std::span<const METRIC_ROW> agent_metric_table() { return agent_metrics; }

int metric_agent_hostname(const ITEM_REQUEST&, ITEM_RESULT& result) {
  // Without a host name in the settings the item fails and sets no message, rather than giving an
  // empty text.
  if (!item_settings.hostname) return METRIC_FAIL;
  result_set_string(&result, *item_settings.hostname);
  return METRIC_OK;
}

int metric_agent_ping(const ITEM_REQUEST&, ITEM_RESULT& result) {
  result_set_uint(&result, 1);
  return METRIC_OK;
}

int metric_agent_version(const ITEM_REQUEST&, ITEM_RESULT& result) {
  result_set_string(&result, YVN_VERSION);
  return METRIC_OK;
}
