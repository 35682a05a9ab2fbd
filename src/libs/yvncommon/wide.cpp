// Wide-text helpers shared by both platforms.
#include "yvncommon/wide.h"

#include "yvncommon/common.h"

int is_wide_digits(std::wstring_view text) {
  if (text.empty()) return FAIL;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return FAIL;
  }
  return SUCCEED;
}
