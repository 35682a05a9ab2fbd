// The collector thread.
#include "yelvan_agent/stats.h"

#include "yvncommon/common.h"
#include "yvnlog/log.h"

int collector_thread(std::unique_ptr<THREAD_ARGS> args) {
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [collector]", args->thread_number);
  args.reset();

  if (COLLECTOR_DATA* data = collector.load()) {
    // Without its CPU counters the collector still samples the others; the CPU items then
    // answer that the collector is not started.
    if (init_cpu_collector(&data->cpus) != SUCCEED) free_cpu_collector(&data->cpus);
  }

  while (1 == agent_running) {
    set_status_title("collector [processing data]");
    collect_perfstat();
    set_status_title("collector [idle 1 sec]");
    agent_sleep(1000);
  }

  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido collector stopped");
  request_agent_stop();
  return 0;
}
