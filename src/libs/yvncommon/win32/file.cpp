// File status through the C library's wide-character calls, and reading files without getting in
// their writer's way.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>

#include "yvnbase/win32/handles.h"
#include "yvncommon/file.h"
#include "yvncommon/wide.h"
#include "yvncommon/win32/open_shared.h"

namespace {

int errno_from_system(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EINVAL;
  }
}

void fill(const struct _stat64& st, YVN_STAT* out) {
  out->size = static_cast<uint64_t>(st.st_size);
  out->atime = st.st_atime;
  out->mtime = st.st_mtime;
  out->ctime = st.st_ctime;
  out->mode = st.st_mode;
}

}  // namespace

int open_shared_read(const std::wstring& path, int flags) {
  // A null security descriptor: the handle is not inherited by commands the agent runs.
  KERNEL_HANDLE handle(CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    errno = errno_from_system(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()),
                                 _O_RDONLY | (flags & (_O_BINARY | _O_TEXT)));
  if (fd == -1) {
    errno = EMFILE;
    return -1;
  }
  // The descriptor owns the handle now.
  handle.release();
  return fd;
}

int yvn_stat(const char* utf8_path, YVN_STAT* out) {
  if (utf8_path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::wstring path = utf8_to_wide(utf8_path);
  struct _stat64 st;
  if (_wstat64(path.c_str(), &st) != 0) return -1;
  // The size kept in a directory entry can lag behind a file another process is writing; the
  // open file tells the truth.
  if ((st.st_mode & 0xF000) != 0x4000 && st.st_size == 0) {
    FD_HANDLE file(open_shared_read(path, _O_BINARY));
    if (!file) return -1;
    if (_fstat64(file.get(), &st) != 0) return -1;
  }
  fill(st, out);
  return 0;
}
