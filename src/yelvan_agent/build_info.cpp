// Date and time at which this executable was compiled, as shown by --version.
#include "yelvan_agent/build_info.h"

const char* build_date() { return __DATE__; }
const char* build_time() { return __TIME__; }
