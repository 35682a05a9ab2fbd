// Owner of an open directory stream, closed when the owner goes.
#pragma once

#include <dirent.h>

#include "yvnbase/handles.h"

struct DIR_TRAITS {
  using type = DIR*;
  static constexpr DIR* none() { return nullptr; }
  static bool valid(DIR* dir) { return dir != nullptr; }
  static void release(DIR* dir) { closedir(dir); }
};
// Takes what opendir returned, including its failure value.
using DIR_HANDLE = HANDLE_OWNER<DIR_TRAITS>;
