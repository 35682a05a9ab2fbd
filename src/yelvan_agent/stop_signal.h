// Console stop requests: SIGINT and SIGTERM; on Windows also Ctrl+C, Ctrl+Break and closing the
// console. Platform side in win32/ and posix/.
#pragma once

// From this call on, stop requests no longer end the process at once: they are held for
// wait_for_stop_signal. Call it from the main thread before any other thread exists.
void install_signal_handlers();

// Blocks until a stop request arrives; returns its signal number (SIGINT or SIGTERM).
int wait_for_stop_signal();
