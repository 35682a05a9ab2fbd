// The collector thread. For now its pass samples nothing: the counter registry is filled and
// read by the counter collector, which plugs its pass in here.
#include "yelvan_agent/stats.h"

#include "yvnlog/log.h"

void init_collector_data() {}

void free_collector_data() {}

int collector_thread(std::unique_ptr<THREAD_ARGS> args) {
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [collector]", args->thread_number);
  args.reset();

  while (1 == agent_running) {
    set_status_title("collector [processing data]");
    set_status_title("collector [idle 1 sec]");
    agent_sleep(1000);
  }

  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido collector stopped");
  request_agent_stop();
  return 0;
}
