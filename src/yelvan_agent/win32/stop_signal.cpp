// Console stop requests on Windows: the console control handler (Ctrl+C, Ctrl+Break, closing the
// console, logoff, shutdown) wakes the main thread through an event.
#include "yelvan_agent/stop_signal.h"

#include <windows.h>

#include <csignal>
#include <memory>
#include <type_traits>

struct HANDLE_CLOSER {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using EVENT_HANDLE = std::unique_ptr<std::remove_pointer_t<HANDLE>, HANDLE_CLOSER>;

static EVENT_HANDLE stop_event;
static volatile LONG stop_signal_number = 0;

static BOOL WINAPI console_control_handler(DWORD control) {
  const int sig = control == CTRL_C_EVENT ? SIGINT : SIGTERM;
  InterlockedCompareExchange(&stop_signal_number, sig, 0);
  SetEvent(stop_event.get());
  if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
      control == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns: give the main thread the
    // time to log the stop and close the log. Its exit ends this thread too.
    Sleep(5000);
  }
  return TRUE;
}

void install_signal_handlers() {
  if (!stop_event) stop_event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetConsoleCtrlHandler(console_control_handler, TRUE);
}

int wait_for_stop_signal() {
  WaitForSingleObject(stop_event.get(), INFINITE);
  return static_cast<int>(stop_signal_number);
}
