// The log files' file system on Windows: directory search with the C library's wide find calls,
// identity from the volume serial number and the file index (or the ReFS file id).
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "yelvan_agent/logfiles/logfiles_os.h"
#include "yvncommon/common.h"
#include "yvncommon/file.h"
#include "yvncommon/wide.h"
#include "yvnexec/win32/optional_symbols.h"
#include "yvnlog/log.h"

namespace {

// Counted in wide characters, as both volume calls in detect_file_system expect, with room for the
// terminator.
constexpr DWORD VOLUME_NAME_SIZE = MAX_PATH + 1;

// The file-id information class and its result, as newer systems define them (the headers
// offer them only to programs built for Windows 8 and later).
constexpr int FILE_ID_INFO_CLASS = 18;
// GetFileInformationByHandleEx fills this as raw memory, so the field order and the size of 8 + 16
// = 24 bytes must stay exactly as they are.
struct FILE_ID_RESULT {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];
};
static_assert(sizeof(FILE_ID_RESULT) == 24);

// Closes a search handle of _wfindfirst64 on every path.
struct FIND_HANDLE {
  // -1 is what _wfindfirst64 returns on failure, so it doubles as "nothing to close".
  intptr_t handle = -1;
  ~FIND_HANDLE() {
    if (handle != -1) _findclose(handle);
  }
};

// 100-nanosecond intervals since 1601 as nanoseconds since 1970.
int64_t unix_nanoseconds(const FILETIME& t) {
  constexpr int64_t EPOCH_DIFFERENCE = 116444736000000000;  // 1601 to 1970, in 100 ns
  // The two 32-bit halves are joined before the epoch is subtracted. A time one second after 1970
  // leaves 10000000 ticks, which times 100 gives 1000000000 ns.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - EPOCH_DIFFERENCE) * 100;
}

// Rounds towards minus infinity, where plain division would round towards zero: -1 ns gives -1,
// not 0, and -1500000000 ns gives -2.
int64_t floor_seconds(int64_t ns) {
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

}  // namespace

char log_path_separator() { return '\\'; }

int list_log_directory(const std::string& directory, std::vector<std::string>* names) {
  // The wildcard is appended directly, so `directory` must already end with a separator; without
  // one the search would match names beginning with its last component.
  const std::string pattern = directory + "*";
  const std::wstring wide = utf8_to_wide(pattern);
  struct _wfinddata64_t entry;
  FIND_HANDLE find;
  find.handle = _wfindfirst64(wide.c_str(), &entry);
  if (find.handle == -1) {
    // An empty match set is not an error: the directory exists, it has no entries to offer.
    if (errno == ENOENT) return SUCCEED;
    yvn_log(LOG_LEVEL_WARNING, "cannot open directory \"%s\" for reading: %s", directory.c_str(),
            errno_text(errno));
    return FAIL;
  }
  // _wfindfirst64 has already filled `entry`, so the body runs once before the first _wfindnext64.
  do {
    if (0 != wcscmp(entry.name, L".") && 0 != wcscmp(entry.name, L"..")) {
      names->push_back(wide_to_utf8(entry.name));
    }
  } while (0 == _wfindnext64(find.handle, &entry));
  // The handle is taken out of the guard first, so that a failed close can be reported here and
  // the destructor doesn't close it a second time. The names found so far stay in the list even
  // when this returns FAIL.
  const intptr_t handle = find.handle;
  find.handle = -1;
  if (0 != _findclose(handle)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot close the find directory handle for '%s': %s",
            pattern.c_str(), errno_text(errno));
    return FAIL;
  }
  return SUCCEED;
}

int read_file_identity(int fd, int file_id_kind, uint64_t* dev, uint64_t* ino_lo, uint64_t* ino_hi,
                       const char* filename) {
  // The handle still belongs to the descriptor, so it must not be closed here.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    yvn_log(LOG_LEVEL_WARNING, "cannot get file handle from file descriptor for '%s'", filename);
    return FAIL;
  }
  switch (file_id_kind) {
    case 0:
    case 1: {
      // Kinds 0 and 1 share the 64-bit file index, which arrives in two halves: high 1 and low 5
      // give 0x100000005.
      BY_HANDLE_FILE_INFORMATION info;
      if (!GetFileInformationByHandle(handle, &info)) {
        yvn_log(LOG_LEVEL_WARNING, "cannot get file information for \"%s\": %s", filename,
                system_error_text(GetLastError()));
        return FAIL;
      }
      *dev = info.dwVolumeSerialNumber;
      *ino_lo = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      *ino_hi = 0;
      return SUCCEED;
    }
    case 2: {
      if (yvn_GetFileInformationByHandleEx == nullptr) return SUCCEED;
      FILE_ID_RESULT info;
      if (!yvn_GetFileInformationByHandleEx(
              handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(FILE_ID_INFO_CLASS), &info,
              sizeof(info))) {
        yvn_log(LOG_LEVEL_WARNING, "cannot get extended file information for \"%s\": %s", filename,
                system_error_text(GetLastError()));
        return FAIL;
      }
      *dev = info.VolumeSerialNumber;
      // The 16-byte id is split without loss: bytes 0 to 7 go to ino_lo and bytes 8 to 15 to
      // ino_hi.
      memcpy(ino_lo, info.FileId, 8);
      memcpy(ino_hi, info.FileId + 8, 8);
      return SUCCEED;
    }
    // detect_file_system sets only 0, 1 or 2, so a new kind there needs its own case here.
    default:
      yvn_log(LOG_LEVEL_CRITICAL, "ERROR [file:%s,line:%d] Something impossible has just happened.",
              __FILE__, __LINE__);
      return FAIL;
  }
}

// `file->filename` must be set by the caller, as the warnings print it. The identity is written
// first and stays in `file` if the second query fails.
int read_open_file_status(int fd, int file_id_kind, LOGFILE_INFO* file) {
  if (SUCCEED != read_file_identity(fd, file_id_kind, &file->dev, &file->ino_lo, &file->ino_hi,
                                    file->filename.c_str())) {
    return FAIL;
  }
  // The size and times of the open file, not of its directory entry, which can lag behind a file
  // another process writes.
  BY_HANDLE_FILE_INFORMATION info;
  // The handle needs no second check, because read_file_identity has already rejected a descriptor
  // without one.
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot get file information for \"%s\": %s", file->filename.c_str(),
            system_error_text(GetLastError()));
    return FAIL;
  }
  file->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  file->mtime_ns = unix_nanoseconds(info.ftLastWriteTime);
  file->btime_ns = unix_nanoseconds(info.ftCreationTime);
  // BY_HANDLE_FILE_INFORMATION carries no change time, so 0 stands for none.
  file->ctime_ns = 0;
  file->mtime = clamp_mtime(floor_seconds(file->mtime_ns));
  return SUCCEED;
}

// Leaves the identity, creation time and change time in `file` untouched; `mode` must not be null.
int read_log_entry_status(const std::string& path, unsigned* mode, LOGFILE_INFO* file) {
  YVN_STAT st;
  if (0 != yvn_stat(path.c_str(), &st)) return -1;
  *mode = st.mode;
  file->size = st.size;
  file->mtime = clamp_mtime(st.mtime);
  // Scaled up from seconds, so 5 becomes 5000000000, while read_open_file_status keeps the 100 ns
  // steps. The two values can therefore differ for an unchanged file.
  file->mtime_ns = st.mtime * 1000000000;
  return 0;
}

// False because read_log_entry_status sets no device or file numbers here; they come from the open
// file.
bool log_entry_status_identifies() { return false; }

// Works in two steps, from the path to its mount point and from there to the file system name.
// *file_id_kind is written only on success.
int detect_file_system(const char* path, int* file_id_kind) {
  const std::wstring wide = utf8_to_wide(path);
  wchar_t mount_point[VOLUME_NAME_SIZE];
  if (!GetVolumePathNameW(wide.c_str(), mount_point, VOLUME_NAME_SIZE)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot get volume mount point for \"%s\": %s", path,
            system_error_text(GetLastError()));
    return FAIL;
  }
  wchar_t fs_name[VOLUME_NAME_SIZE];
  if (!GetVolumeInformationW(mount_point, nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                             VOLUME_NAME_SIZE)) {
    yvn_log(LOG_LEVEL_WARNING, "cannot get volume information for \"%s\": %s",
            wide_to_utf8(mount_point).c_str(), system_error_text(GetLastError()));
    return FAIL;
  }
  // The name is compared exactly. Any other name, such as "FAT32", gives kind 0, with which
  // is_same_file relies on sizes, times and head digests alone.
  const std::string name = wide_to_utf8(fs_name);
  *file_id_kind = name == "NTFS" ? 1 : name == "ReFS" ? 2 : 0;
  yvn_log(LOG_LEVEL_DEBUG, "log files reside on '%s' file system", name.c_str());
  return SUCCEED;
}
