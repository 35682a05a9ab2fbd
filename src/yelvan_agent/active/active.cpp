// Active checks: the body of an active-checks thread, which runs the processing loop against its
// server (active_loop.cpp) until the agent stops.
#include "yelvan_agent/active/active.h"

#include <string>

#include "yelvan_agent/active/active_loop.h"
#include "yelvan_agent/config.h"
#include "yvnlog/log.h"

int active_checks_thread(std::unique_ptr<THREAD_ARGS> args) {
  const int kind_number = args->kind_number;
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [active checks #%d]", args->thread_number,
          kind_number);
  std::string host;
  unsigned short port = 0;
  if (const auto* server = std::get_if<const ACTIVE_SERVER*>(&args->payload); server && *server) {
    host = (*server)->host;
    port = (*server)->port;
  }
  args.reset();

  active_checks_loop(kind_number, host, port, agent_sleep);

  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido active check stopped");
  request_agent_stop();
  return 0;
}
