// system.hostname on POSIX: the node name from uname() stands in for the NetBIOS name, and
// gethostname() gives the host name.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "yvnlog/log.h"
#include "yvnsysinfo/metric_tables.h"

int metric_system_hostname(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 1) return METRIC_FAIL;
  const char* type = request_param(request, 0);

  if (type == nullptr || *type == '\0' || std::strcmp(type, "netbios") == 0) {
    struct utsname names;
    if (uname(&names) != 0) {
      yvn_log(LOG_LEVEL_ERROR, "uname() failed: %s", errno_text(errno));
      return METRIC_FAIL;
    }
    result_set_string(&result, names.nodename);
    return METRIC_OK;
  }
  if (std::strcmp(type, "host") == 0) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
      yvn_log(LOG_LEVEL_ERROR, "gethostname() failed: %s", errno_text(errno));
      return METRIC_FAIL;
    }
    // POSIX leaves a cut name unterminated.
    name[sizeof name - 1] = '\0';
    result_set_string(&result, name);
    return METRIC_OK;
  }
  return METRIC_FAIL;
}
