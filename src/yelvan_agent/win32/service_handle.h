// An owning wrapper for the handles of the service manager and its services.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

struct SC_HANDLE_CLOSER {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using SERVICE_HANDLE = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, SC_HANDLE_CLOSER>;
