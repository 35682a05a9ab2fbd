// The platform's clock reading behind get_timestamp (win32/clock.cpp, posix/clock.cpp).
#pragma once

#include "yvncommon/time.h"

// The current time from a clock that does not jump: a monotonic counter shifted once, at the
// first reading, onto the wall clock. Falls back to the wall clock when there is no such counter.
// Safe to call from several threads.
YVN_TIMESPEC read_clock();
