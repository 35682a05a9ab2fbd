// File status through stat, with the zero-size re-query through an open descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "yvnbase/handles.h"
#include "yvncommon/file.h"

namespace {

void fill(const struct stat& st, YVN_STAT* out) {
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
  struct stat st;
  if (stat(utf8_path, &st) != 0) return -1;
  // Only regular files are reopened: opening a FIFO or a device could block or act on it.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    FD_HANDLE file(open(utf8_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return -1;
    if (fstat(file.get(), &st) != 0) return -1;
  }
  fill(st, out);
  return 0;
}
