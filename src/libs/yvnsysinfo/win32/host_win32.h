// Owners of the Windows handles the host items open, and the OS version record they share.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "yvnsysinfo/common/software.h"

struct KERNEL_HANDLE_CLOSER {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
// A process or token handle, closed with CloseHandle.
using KERNEL_HANDLE = std::unique_ptr<std::remove_pointer_t<HANDLE>, KERNEL_HANDLE_CLOSER>;

struct REG_KEY_CLOSER {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using REG_KEY = std::unique_ptr<std::remove_pointer_t<HKEY>, REG_KEY_CLOSER>;

// The process-wide version record, read from the registry (and GetVersionExW for older systems)
// on first use; nullptr when it cannot be had. The record is published only once complete.
const OS_VERSION* read_os_version();
