// Code-page conversions through MultiByteToWideChar.
#include <windows.h>

#include "yvnbase/win32/codepage_wide.h"
#include "yvncommon/wide.h"

// Passes each conversion to codepage_to_wide; the ANSI and OEM forms go through to_wide with a
// fixed code page.
std::wstring to_wide(std::string_view text, unsigned codepage) {
  return codepage_to_wide(text, codepage);
}

std::wstring ansi_to_wide(std::string_view text) { return to_wide(text, CP_ACP); }
std::wstring oem_to_wide(std::string_view text) { return to_wide(text, CP_OEMCP); }
