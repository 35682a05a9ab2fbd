// The exit status -1 as a Windows parent sees it: the whole value.
#include "../exit_status.h"

int exit_status_minus_one() { return -1; }
