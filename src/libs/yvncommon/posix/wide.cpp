// Wide text on POSIX: wchar_t holds UTF-32. UTF-8 is converted here; other code pages go through
// iconv under the C library's names for them.
#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "yvncommon/utf8.h"
#include "yvncommon/wide.h"

constexpr char32_t REPLACEMENT = 0xFFFD;

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  // Each maximal ill-formed subpart becomes one U+FFFD, as the Windows converter does for
  // truncated sequences, and decoding goes on after it.
  for (size_t i = 0; i < text.size();) {
    char32_t code;
    i += decode_utf8_or_replacement(text, i, &code);
    out += static_cast<wchar_t>(code);
  }
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) append_utf8_char(out, static_cast<char32_t>(w));
  return out;
}

std::wstring ansi_to_wide(std::string_view text) { return utf8_to_wide(text); }
std::wstring oem_to_wide(std::string_view text) { return utf8_to_wide(text); }

// The C library's name for a Windows code page number.
static std::string iconv_name(unsigned codepage) {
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

struct ICONV_CLOSER {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

std::wstring to_wide(std::string_view text, unsigned codepage) {
  if (codepage == YVN_CP_ACP || codepage == YVN_CP_OEMCP || codepage == YVN_CP_UTF8)
    return utf8_to_wide(text);
  // The UTF-16 and UTF-32 pages are refused as Windows' MultiByteToWideChar refuses them.
  if (codepage == 1200 || codepage == 1201 || codepage == 12000 || codepage == 12001) return {};
  if (text.empty()) return {};
  iconv_t raw = iconv_open("WCHAR_T", iconv_name(codepage).c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return {};
  std::unique_ptr<void, ICONV_CLOSER> cd(raw);

  std::wstring out;
  wchar_t chunk[256];
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  while (in_left > 0) {
    char* dest = reinterpret_cast<char*>(chunk);
    size_t dest_left = sizeof(chunk);
    size_t rc = iconv(raw, &in, &in_left, &dest, &dest_left);
    out.append(chunk, (sizeof(chunk) - dest_left) / sizeof(wchar_t));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or truncated sequence: substitute and go on after its first byte, as the
      // system converter does.
      out += static_cast<wchar_t>(REPLACEMENT);
      in++;
      in_left--;
      iconv(raw, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}
