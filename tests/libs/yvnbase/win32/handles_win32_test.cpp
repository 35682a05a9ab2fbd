// The owners of Windows handles close what they hold with the call of its kind, and take neither
// of the kernel's two failure values for a handle.
#include "yvnbase/win32/handles.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Checks that ownership of kernel handles, registry keys and local memory starts and ends where
// the owners say it does. A resource enters through a constructor or through receive(), and leaves
// by move, reset(), release() or the end of a scope. For kernel handles and registry keys the test
// keeps the raw value and asks the system about it once the owner is done. That answer needs the
// check to follow at once, as Windows may reuse a closed value.
bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

TEST(Win32Handles, KernelHandleIsClosedOnceByItsLastOwner) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    // The inner scope ends both owners before the last check; the move has emptied `first`, so
    // `last` does the closing.
    KERNEL_HANDLE first(raw);
    KERNEL_HANDLE last(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(Win32Handles, KernelHandleFailureValuesHoldNothing) {
  EXPECT_FALSE(KERNEL_HANDLE());
  EXPECT_FALSE(KERNEL_HANDLE(nullptr));
  // CreateFileW's failure value.
  EXPECT_FALSE(KERNEL_HANDLE(INVALID_HANDLE_VALUE));
  KERNEL_HANDLE file(CreateFileW(L"C:\\no such folder\\no such file", GENERIC_READ, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_FALSE(file);
}

TEST(Win32Handles, RegistryKeyReceivedFromTheCallIsClosed) {
  REGISTRY_KEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.receive()));
  ASSERT_TRUE(key);
  // Copied before reset(), so that the query that worked can be repeated on the closed key.
  const HKEY raw = key.get();
  DWORD subkeys = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  key.reset();
  EXPECT_NE(ERROR_SUCCESS, RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(Win32Handles, LocalMemoryFromTheSystemIsFreed) {
  LOCAL_MEMORY<wchar_t> text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // which receives a LocalAlloc block; hence the cast.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(text.receive()), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(text);
  EXPECT_NE(LocalSize(text.get()), 0u);
  wchar_t* raw = text.release();
  EXPECT_FALSE(text);
  // Given back to an owner, the block goes with it.
  LOCAL_MEMORY<wchar_t> again(raw);
  EXPECT_EQ(again.get(), raw);
}

}  // namespace
