// The service layer on POSIX: the agent runs in the foreground; there is no service manager to
// install into.
#include "yelvan_agent/service.h"

#include "yelvan_agent/daemon.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

// A service manager such as systemd keeps the agent's standard error in its journal.
std::optional<std::string> service_of_this_process() { return std::nullopt; }

void run_service_dispatcher() { run_agent(); }

namespace {

int not_available(const char* operation) {
  yvn_error("ERROR: cannot %s service [%s]: services are only available on Windows", operation,
            service_name.c_str());
  return FAIL;
}

}  // namespace

int install_service(const char*, int) { return not_available("install"); }
int uninstall_service() { return not_available("uninstall"); }
int start_service() { return not_available("start"); }
int stop_service() { return not_available("stop"); }
