// Opening a configuration file by its UTF-8 name; the platform side lives in win32/ and posix/.
#pragma once

#include <cstdio>
#include <memory>

struct CFG_FILE_CLOSER {
  void operator()(FILE* file) const { fclose(file); }
};
using CFG_FILE = std::unique_ptr<FILE, CFG_FILE_CLOSER>;

// Opens the file for reading as bytes (no line-end or end-of-file translation). Empty with errno
// set when it cannot be opened.
CFG_FILE open_config_file(const char* utf8_path);
