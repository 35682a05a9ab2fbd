// Code pages through MultiByteToWideChar and WideCharToMultiByte, descriptors through the C
// library's wide-character calls.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvncommon/win32/open_shared.h"
#include "yvnencoding/encoding_platform.h"

bool codepage_to_utf8(uint32_t codepage, std::string_view bytes, std::string* utf8) {
  utf8->clear();
  if (bytes.empty()) return true;
  if (bytes.size() > INT_MAX) return false;
  int in_size = static_cast<int>(bytes.size());
  int wide_size = MultiByteToWideChar(codepage, 0, bytes.data(), in_size, nullptr, 0);
  if (wide_size <= 0) return false;
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  if (MultiByteToWideChar(codepage, 0, bytes.data(), in_size, wide.data(), wide_size) !=
      wide_size) {
    return false;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  utf8->resize(static_cast<size_t>(size));
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8->data(), size, nullptr,
                          nullptr) != size) {
    utf8->clear();
    return false;
  }
  return true;
}

int platform_open(const char* utf8_path, int flags) {
  std::wstring path = utf8_to_wide(utf8_path);
  // Readers share the file with its writer, who may rename, truncate or delete it meanwhile.
  if (0 == (flags & (_O_WRONLY | _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND))) {
    return open_shared_read(path, flags);
  }
  // Commands run by the agent inherit handles for their pipes; open files must not go with them.
  return _wopen(path.c_str(), flags | _O_NOINHERIT);
}

int platform_close(int fd) { return _close(fd); }

int64_t file_tell(int fd) { return _telli64(fd); }

int64_t file_seek(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return _lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET);
}

int64_t file_read(int fd, char* buffer, size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
}

int file_mark(int fd, FILE_MARK* mark) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return FAIL;
  // Called once per line: size and write time only (GetFileInformationByHandle would also fetch
  // the volume's serial number).
  LARGE_INTEGER size;
  FILETIME written;
  if (!GetFileSizeEx(handle, &size) || !GetFileTime(handle, nullptr, nullptr, &written)) {
    return FAIL;
  }
  mark->size = static_cast<uint64_t>(size.QuadPart);
  uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  mark->mtime_ns = static_cast<int64_t>(ticks) * 100;  // 100 ns units; the epoch does not matter
  mark->regular = GetFileType(handle) == FILE_TYPE_DISK;
  return SUCCEED;
}
