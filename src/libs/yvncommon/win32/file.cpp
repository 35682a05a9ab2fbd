// File status through the C library's wide-character calls.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include "yvnbase/handles.h"
#include "yvncommon/file.h"
#include "yvncommon/wide.h"

namespace {

void fill(const struct _stat64& st, YVN_STAT* out) {
  out->size = static_cast<uint64_t>(st.st_size);
  out->atime = st.st_atime;
  out->mtime = st.st_mtime;
  out->ctime = st.st_ctime;
  out->mode = st.st_mode;
}

}  // namespace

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
    FD_HANDLE file(_wopen(path.c_str(), _O_RDONLY | _O_BINARY));
    if (!file) return -1;
    if (_fstat64(file.get(), &st) != 0) return -1;
  }
  fill(st, out);
  return 0;
}
