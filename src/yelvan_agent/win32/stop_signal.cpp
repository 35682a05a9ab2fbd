// Console stop requests on Windows: the console control handler (Ctrl+C, Ctrl+Break, closing the
// console, logoff, shutdown) hands them over from the thread the system runs it in.
#include "yelvan_agent/stop_signal.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<STOP_SIGNAL_CALLBACK> stop_callback{nullptr};

BOOL WINAPI console_control_handler(DWORD control) {
  // Services get the logoff event whenever any user logs off; only an agent in its own console
  // goes with the user's session.
  if (control == CTRL_LOGOFF_EVENT && GetConsoleWindow() == nullptr) return FALSE;
  STOP_SIGNAL_CALLBACK on_signal = stop_callback.load();
  // Once the agent is stopping a further request has nothing left to do.
  if (on_signal == nullptr) return TRUE;
  on_signal(control == CTRL_C_EVENT ? SIGINT : SIGTERM);
  if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
      control == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns: give the main thread the
    // time to stop the workers, log the stop and close the log. Its exit ends this thread too.
    Sleep(5000);
  }
  return TRUE;
}

}  // namespace

void install_signal_handlers(STOP_SIGNAL_CALLBACK on_signal) {
  if (stop_callback.exchange(on_signal) == nullptr)
    SetConsoleCtrlHandler(console_control_handler, TRUE);
}

void remove_signal_handlers() {
  // Registered until the process ends: a late Ctrl+C must not kill it half-way through the
  // release. Without a callback the handler takes the event and ignores it.
  stop_callback = nullptr;
}
