// Random bytes from getrandom() and the key file's mode bits.
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "yvncommon/str.h"
#include "yvntls/tls.h"
#include "yvntls/tls_os.h"

// Fills a buffer from getrandom, going on after signals and short counts until it is full, opens
// files in binary mode, and tells by 1, 0 or -1 whether other users can read a key file, cannot,
// or its mode is unavailable.
int tls_os_random(unsigned char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (EINTR == errno) continue;
      return -1;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

FILE_HANDLE tls_os_open(const std::string& utf8_path) {
  return FILE_HANDLE(std::fopen(utf8_path.c_str(), "rb"));
}

int tls_key_file_exposed(const std::string& path, std::string* how) {
  struct stat st {};
  if (0 != stat(path.c_str(), &st)) return -1;
  if (0 == (st.st_mode & S_IROTH)) return 0;
  *how =
      yvn_format("its mode %03o lets every user read it", static_cast<unsigned>(st.st_mode & 0777));
  return 1;
}
