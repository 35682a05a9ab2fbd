// What this executable was built from, as shown by --version.
#include "yelvan_agent/build_info.h"

#include "build_stamp.h"

const char* build_revision() { return YVN_BUILD_REVISION; }
const char* build_date() { return YVN_BUILD_DATE; }
const char* build_time() { return YVN_BUILD_TIME; }
