// Opening a configuration file on POSIX systems, where file names are UTF-8 bytes already.
#include "yvnconf/cfg_file.h"

CFG_FILE open_config_file(const char* utf8_path) { return CFG_FILE(fopen(utf8_path, "rb")); }
