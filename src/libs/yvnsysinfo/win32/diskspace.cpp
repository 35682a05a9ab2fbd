// File-system space and the drive list on Windows: GetDiskFreeSpaceExW, GetLogicalDriveStringsW
// and GetVolumeInformationW.
#include <windows.h>

#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvnsysinfo/common/host.h"

namespace {

// Reports the size and free room of one path, and lists the drive roots with their file-system
// types. Text is UTF-8 for callers and wide only at the Windows calls. The two functions share no
// state.
constexpr DWORD FS_NAME_SIZE = MAX_PATH + 1;

}  // namespace

int read_fs_space(const std::string& path, uint64_t* total, uint64_t* free) {
  ULARGE_INTEGER available, all;
  // The free figure is the room open to the calling user, so a disk quota lowers it.
  if (!GetDiskFreeSpaceExW(utf8_to_wide(path).c_str(), &available, &all, nullptr)) return FAIL;
  *total = all.QuadPart;
  *free = available.QuadPart;
  return SUCCEED;
}

int read_fs_list(std::vector<FS_ENTRY>* entries) {
  const DWORD length = GetLogicalDriveStringsW(0, nullptr);
  if (length == 0) return FAIL;
  std::vector<wchar_t> drives(length + 1, L'\0');
  const DWORD written = GetLogicalDriveStringsW(length, drives.data());
  // A drive added between the two calls makes the list longer than the room given.
  if (written == 0 || written > length) return FAIL;

  for (const wchar_t* root = drives.data(); *root != L'\0'; root += wcslen(root) + 1) {
    FS_ENTRY entry;
    entry.name = wide_to_utf8(root);
    if (entry.name.size() == 3 && entry.name[0] >= 'A' && entry.name[0] <= 'Z' &&
        entry.name[1] == ':' && entry.name[2] == '\\')
      entry.name.pop_back();
    wchar_t fs_name[FS_NAME_SIZE];
    if (GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, FS_NAME_SIZE) ==
        1) {
      entry.type = wide_to_utf8(fs_name);
    } else {
      entry.type = "UNKNOWN";
    }
    entries->push_back(std::move(entry));
  }
  return SUCCEED;
}
