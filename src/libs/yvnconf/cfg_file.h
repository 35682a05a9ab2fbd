// Opening a configuration file by its UTF-8 name; the platform side lives in win32/ and posix/.
#pragma once

#include "yvnbase/handles.h"

using CFG_FILE = FILE_HANDLE;

// Opens the file for reading as bytes (no line-end or end-of-file translation). Empty with errno
// set when it cannot be opened.
CFG_FILE open_config_file(const char* utf8_path);
