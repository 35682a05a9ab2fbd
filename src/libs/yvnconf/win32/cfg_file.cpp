// Opening a configuration file on Windows through its UTF-16 name.
#include "yvnconf/cfg_file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "yvncommon/wide.h"

CFG_FILE open_config_file(const char* utf8_path) {
  std::string_view path(utf8_path);
  std::wstring wide_path = utf8_to_wide(path);
  if (wide_path.empty() && !path.empty()) {
    // Not convertible: opening the empty name instead would report a misleading reason.
    errno = EINVAL;
    return CFG_FILE();
  }
  return CFG_FILE(_wfopen(wide_path.c_str(), L"rb"));
}
