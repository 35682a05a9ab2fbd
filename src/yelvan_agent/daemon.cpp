// The running agent: start-up, the running flag and the orderly stop.
#include "yelvan_agent/daemon.h"

#include <csignal>
#include <cstdlib>

#include "yelvan_agent/config.h"
#include "yelvan_agent/perfstat.h"
#include "yelvan_agent/stop_signal.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/config_values.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

std::atomic<int> agent_running{1};

static bool resources_released = false;

void run_agent() {
  // Taken before anything is logged, so that a stop request during start-up is answered once
  // start-up is complete instead of ending the process half-way.
  install_signal_handlers();

  const AGENT_CONFIG& c = agent_config;
  if (c.log_file && !c.log_file->empty())
    open_log(LOG_TYPE_FILE, c.debug_level, c.log_file->c_str(), c.log_file_size);
  else
    open_log(LOG_TYPE_EVENTLOG, c.debug_level, nullptr, c.log_file_size);

  yvn_log(LOG_LEVEL_ALWAYS, "Starting Yelvan Agent [%s]. Yelvan %s (revision %s).",
          c.hostname ? c.hostname->c_str() : "", YVN_VERSION, YVN_REVISION);
  yvn_log(LOG_LEVEL_ALWAYS, "using configuration file: %s", config_file.c_str());

  if (init_perf_collector(1) != SUCCEED) {
    yvn_log(LOG_LEVEL_CRITICAL, "cannot initialize performance counter collector");
    exit(1);
  }
  load_perf_counter_lines(agent_config.perf_counters);
  load_user_parameter_lines(agent_config.user_parameters);
  load_alias_lines(agent_config.aliases);
  free_config_lists();

  // The listener, collector and active-check threads join here; until then the main thread
  // only waits for the stop request.
  handle_stop_signal(wait_for_stop_signal());
  yvn_on_exit();
}

void handle_stop_signal(int sig) {
  if (sig != SIGINT && sig != SIGTERM) return;
  agent_running = 0;
  yvn_log(LOG_LEVEL_ALWAYS, "Got signal. Exiting ...");
  yvn_on_exit();
}

void release_agent_resources() {
  yvn_log(LOG_LEVEL_ALWAYS, "Yelvan Agent stopped. Yelvan %s (revision %s).", YVN_VERSION,
          YVN_REVISION);
  if (resources_released) return;
  resources_released = true;
  close_log();
  free_metric_list();
  free_aliases();
  uninit_perf_collector();
}

void yvn_on_exit() {
  yvn_log(LOG_LEVEL_DEBUG, "yvn_on_exit() called");
  release_agent_resources();
  exit(0);
}
