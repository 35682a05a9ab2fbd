// Owners of the Windows handles: kernel objects, the service manager's handles, registry keys,
// event sources, loaded modules and LocalAlloc blocks, each released with its own call.
#pragma once

#include <windows.h>

#include "yvnbase/handles.h"

// Traits of a kind whose empty value is the null pointer.
template <typename T, auto RELEASE>
struct NULL_EMPTY_TRAITS {
  using type = T;
  static constexpr T none() { return nullptr; }
  static bool valid(T handle) { return handle != nullptr; }
  static void release(T handle) { RELEASE(handle); }
};

struct KERNEL_HANDLE_TRAITS {
  using type = HANDLE;
  static constexpr HANDLE none() { return nullptr; }
  // Most calls fail with the null handle, CreateFileW with INVALID_HANDLE_VALUE: neither holds
  // anything.
  static bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void release(HANDLE handle) { CloseHandle(handle); }
};
// A process, thread, job, pipe, file, token or mutex: closed with CloseHandle.
using KERNEL_HANDLE = HANDLE_OWNER<KERNEL_HANDLE_TRAITS>;

// The service manager or one of its services: closed with CloseServiceHandle.
using SERVICE_HANDLE = HANDLE_OWNER<NULL_EMPTY_TRAITS<SC_HANDLE, CloseServiceHandle>>;

// An open registry key (never one of the predefined roots): closed with RegCloseKey.
using REGISTRY_KEY = HANDLE_OWNER<NULL_EMPTY_TRAITS<HKEY, RegCloseKey>>;

// A registered event source: deregistered with DeregisterEventSource.
using EVENT_SOURCE_HANDLE = HANDLE_OWNER<NULL_EMPTY_TRAITS<HANDLE, DeregisterEventSource>>;

// A module loaded with LoadLibraryW or LoadLibraryExW: freed with FreeLibrary.
using MODULE_HANDLE = HANDLE_OWNER<NULL_EMPTY_TRAITS<HMODULE, FreeLibrary>>;

// A block the system allocated with LocalAlloc for the caller (FormatMessageW's buffer,
// CommandLineToArgvW's array): freed with LocalFree.
template <typename T>
struct LOCAL_MEMORY_TRAITS {
  using type = T*;
  static constexpr T* none() { return nullptr; }
  static bool valid(T* block) { return block != nullptr; }
  static void release(T* block) { LocalFree(block); }
};
template <typename T>
using LOCAL_MEMORY = HANDLE_OWNER<LOCAL_MEMORY_TRAITS<T>>;
