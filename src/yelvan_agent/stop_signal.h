// Console stop requests: SIGINT and SIGTERM; on Windows also Ctrl+C, Ctrl+Break and closing the
// console. Platform side in win32/ and posix/.
#pragma once

// Called with SIGINT or SIGTERM from a thread of the platform layer (never from a signal
// handler), so it may lock and log. It must return quickly.
using STOP_SIGNAL_CALLBACK = void (*)(int sig);

// From this call on, stop requests no longer end the process at once: each one is handed to
// `on_signal`. Call it from the main thread before any other thread exists (POSIX threads
// started later inherit the blocked signals, so only the watcher takes them).
void install_signal_handlers(STOP_SIGNAL_CALLBACK on_signal);

// Stops handing over stop requests and joins the watcher thread, if any. Safe to call twice or
// without install_signal_handlers. Requests arriving later are held, not acted on.
void remove_signal_handlers();
