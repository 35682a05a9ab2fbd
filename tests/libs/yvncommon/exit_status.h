// Test helper: the exit status a parent sees of a process that ended with status -1.
#pragma once

// -1 on Windows; 255 on POSIX, where only the low eight bits reach the parent.
int exit_status_minus_one();
