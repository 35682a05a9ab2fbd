// Active checks. For now each thread idles until the agent stops: asking the server for its list,
// running the checks and uploading the values plug in here.
#include "yelvan_agent/active.h"

#include "yvnlog/log.h"

int active_checks_thread(std::unique_ptr<THREAD_ARGS> args) {
  const int kind_number = args->kind_number;
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [active checks #%d]", args->thread_number,
          kind_number);
  args.reset();

  while (1 == agent_running) {
    set_status_title("active checks #%d [idle 1 sec]", kind_number);
    agent_sleep(1000);
  }

  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido active check stopped");
  request_agent_stop();
  return 0;
}
