// The exit status -1 as a POSIX parent sees it: its low eight bits.
#include "../exit_status.h"

int exit_status_minus_one() { return 255; }
