// Owner of an iconv converter, closed when the owner goes.
#pragma once

#include <iconv.h>

#include "yvnbase/handles.h"

struct ICONV_TRAITS {
  using type = iconv_t;
  // iconv_open's failure value.
  static iconv_t none() { return reinterpret_cast<iconv_t>(-1); }
  static bool valid(iconv_t converter) { return converter != none(); }
  static void release(iconv_t converter) { iconv_close(converter); }
};
// Takes what iconv_open returned, including its failure value.
using ICONV_HANDLE = HANDLE_OWNER<ICONV_TRAITS>;
