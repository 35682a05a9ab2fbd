// The service layer on Windows. For now the agent runs as a console application and the service
// commands are refused; running under the service manager comes with the service control code.
#include "yelvan_agent/service.h"

#include "yelvan_agent/daemon.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

void run_service_dispatcher() { run_agent(); }

static int not_available(const char* operation) {
  yvn_error("ERROR: cannot %s service [%s]: service control is not available in this build yet",
            operation, service_name.c_str());
  return FAIL;
}

int install_service(const char*, int) { return not_available("install"); }
int uninstall_service() { return not_available("uninstall"); }
int start_service() { return not_available("start"); }
int stop_service() { return not_available("stop"); }
