// Code pages through iconv under the C library's names for them, descriptors through the POSIX
// calls.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "yvnbase/posix/iconv_handle.h"
#include "yvncommon/common.h"
#include "yvncommon/utf8.h"
#include "yvnencoding/encoding_platform.h"

struct ICONV_NAME {
  uint32_t codepage;
  const char* name;
};

namespace {

// Every code page of the encoding table that the C library converts; the others give no text.
// Code page 0, the system's default, is UTF-8 here as everywhere else in the agent on POSIX.
// clang-format off
constexpr ICONV_NAME kIconvNames[] = {
    {0, "UTF-8"}, {37, "IBM037"}, {437, "IBM437"}, {500, "IBM500"}, {708, "ASMO-708"},
    {737, "CP737"}, {775, "IBM775"}, {850, "IBM850"}, {852, "IBM852"}, {855, "IBM855"},
    {857, "IBM857"}, {858, "IBM858"}, {860, "IBM860"}, {861, "IBM861"}, {862, "IBM862"},
    {863, "IBM863"}, {864, "IBM864"}, {865, "IBM865"}, {866, "IBM866"}, {869, "IBM869"},
    {870, "IBM870"}, {874, "WINDOWS-874"}, {875, "IBM875"}, {932, "CP932"}, {936, "CP936"},
    {949, "CP949"}, {950, "CP950"}, {1026, "IBM1026"}, {1047, "IBM1047"}, {1140, "IBM1140"},
    {1141, "IBM1141"}, {1142, "IBM1142"}, {1143, "IBM1143"}, {1144, "IBM1144"}, {1145, "IBM1145"},
    {1146, "IBM1146"}, {1147, "IBM1147"}, {1148, "IBM1148"}, {1149, "IBM1149"},
    {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"}, {1252, "WINDOWS-1252"},
    {1253, "WINDOWS-1253"}, {1254, "WINDOWS-1254"}, {1255, "WINDOWS-1255"},
    {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"}, {1258, "WINDOWS-1258"}, {1361, "JOHAB"},
    {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"}, {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"}, {20106, "DIN_66003"},
    {20107, "SEN_850200_B"}, {20108, "NS_4551-1"}, {20127, "ASCII"}, {20261, "T.61-8BIT"},
    {20269, "ISO6937"}, {20273, "IBM273"}, {20277, "IBM277"}, {20278, "IBM278"},
    {20280, "IBM280"}, {20284, "IBM284"}, {20285, "IBM285"}, {20290, "IBM290"}, {20297, "IBM297"},
    {20420, "IBM420"}, {20423, "IBM423"}, {20424, "IBM424"}, {20866, "KOI8-R"}, {20871, "IBM871"},
    {20880, "IBM880"}, {20905, "IBM905"}, {20932, "EUC-JP"}, {20936, "EUC-CN"}, {20949, "EUC-KR"},
    {21025, "IBM1025"}, {21866, "KOI8-U"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"}, {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {50227, "ISO-2022-CN"},
    {50229, "ISO-2022-CN-EXT"}, {50930, "IBM930"}, {50933, "IBM933"}, {50935, "IBM935"},
    {50937, "IBM937"}, {50939, "IBM939"}, {51932, "EUC-JP"}, {51936, "EUC-CN"}, {51949, "EUC-KR"},
    {54936, "GB18030"}, {65000, "UTF-7"}, {65001, "UTF-8"},
};
// clang-format on

const char* iconv_name(uint32_t codepage) {
  for (const ICONV_NAME& entry : kIconvNames) {
    if (entry.codepage == codepage) return entry.name;
  }
  return nullptr;
}

}  // namespace

// The last converter of the thread: log lines of one item share their encoding.
struct ICONV_CACHE {
  uint32_t codepage = 0;
  ICONV_HANDLE converter;
};
namespace {

thread_local ICONV_CACHE iconv_cache;

// The thread's converter from `codepage` to UTF-8; nullptr when there is none.
ICONV_HANDLE* converter_for(uint32_t codepage) {
  if (iconv_cache.converter && iconv_cache.codepage == codepage) return &iconv_cache.converter;
  const char* name = iconv_name(codepage);
  if (name == nullptr) return nullptr;
  ICONV_HANDLE opened(iconv_open("UTF-8", name));
  if (!opened) return nullptr;
  iconv_cache.converter = std::move(opened);
  iconv_cache.codepage = codepage;
  return &iconv_cache.converter;
}

}  // namespace

bool codepage_to_utf8(uint32_t codepage, std::string_view bytes, std::string* utf8) {
  utf8->clear();
  if (codepage == 0 || codepage == 65001) {
    // One U+FFFD per maximal ill-formed subpart, as the Windows converter makes them.
    *utf8 = utf8_replace_ill_formed(bytes);
    return true;
  }
  ICONV_HANDLE* handle = converter_for(codepage);
  if (handle == nullptr) return false;
  iconv_t converter = handle->get();
  iconv(converter, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char chunk[4096];
  while (in_left > 0) {
    char* out = chunk;
    size_t out_left = sizeof(chunk);
    size_t rc = iconv(converter, &in, &in_left, &out, &out_left);
    utf8->append(chunk, static_cast<size_t>(out - chunk));
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return false;
    // An invalid or truncated sequence: U+FFFD for its first byte, then go on, as the Windows
    // converter does without MB_ERR_INVALID_CHARS.
    utf8->append("\xEF\xBF\xBD");
    in++;
    in_left--;
  }
  char* out = chunk;
  size_t out_left = sizeof(chunk);
  iconv(converter, nullptr, nullptr, &out, &out_left);
  utf8->append(chunk, static_cast<size_t>(out - chunk));
  return true;
}

int platform_open(const char* utf8_path, int flags) { return open(utf8_path, flags | O_CLOEXEC); }

int platform_close(int fd) { return close(fd); }

int64_t file_tell(int fd) { return lseek(fd, 0, SEEK_CUR); }

int64_t file_seek(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

int64_t file_read(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t got = read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

int file_mark(int fd, FILE_MARK* mark) {
  struct stat status;
  if (fstat(fd, &status) != 0) return FAIL;
  mark->size = static_cast<uint64_t>(status.st_size);
  mark->mtime_ns =
      static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  mark->regular = S_ISREG(status.st_mode);
  return SUCCEED;
}
