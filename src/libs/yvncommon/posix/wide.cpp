// Wide text on POSIX: wchar_t holds UTF-32. UTF-8 goes through yvnbase; other code pages go
// through iconv under the C library's names for them.
#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>

#include "yvnbase/posix/iconv_handle.h"
#include "yvncommon/wide.h"

constexpr char32_t REPLACEMENT = 0xFFFD;

std::wstring ansi_to_wide(std::string_view text) { return utf8_to_wide(text); }
std::wstring oem_to_wide(std::string_view text) { return utf8_to_wide(text); }

namespace {

// The C library's name for a Windows code page number.
std::string iconv_name(unsigned codepage) {
  switch (codepage) {
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    default:
      break;
  }
  if (codepage >= 28591 && codepage <= 28606) return "ISO-8859-" + std::to_string(codepage - 28590);
  return "CP" + std::to_string(codepage);
}

}  // namespace

std::wstring to_wide(std::string_view text, unsigned codepage) {
  if (codepage == YVN_CP_ACP || codepage == YVN_CP_OEMCP || codepage == YVN_CP_UTF8)
    return utf8_to_wide(text);
  // The UTF-16 and UTF-32 pages are refused as Windows' MultiByteToWideChar refuses them.
  if (codepage == 1200 || codepage == 1201 || codepage == 12000 || codepage == 12001) return {};
  if (text.empty()) return {};
  ICONV_HANDLE converter(iconv_open("WCHAR_T", iconv_name(codepage).c_str()));
  if (!converter) return {};

  std::wstring out;
  wchar_t chunk[256];
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  while (in_left > 0) {
    char* dest = reinterpret_cast<char*>(chunk);
    size_t dest_left = sizeof(chunk);
    size_t rc = iconv(converter.get(), &in, &in_left, &dest, &dest_left);
    out.append(chunk, (sizeof(chunk) - dest_left) / sizeof(wchar_t));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or truncated sequence: substitute and go on after its first byte, as the
      // system converter does.
      out += static_cast<wchar_t>(REPLACEMENT);
      in++;
      in_left--;
      iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}
