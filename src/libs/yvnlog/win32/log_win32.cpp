// Win32 side of the logger: thread ids, local time, files by UTF-16 name, system message texts,
// and the event log target.
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "yvnbase/wide_utf8.h"
#include "yvnbase/win32/handles.h"
#include "yvnlog/eventlog_sink.h"
#include "yvnlog/log_platform.h"

namespace {

// The event log refuses insertion strings longer than this many UTF-16 units, and would lose the
// whole record.
constexpr size_t EVENT_STRING_MAX = 31839;

// Converts first and cuts afterwards, because the limit counts UTF-16 units and not UTF-8 bytes.
std::wstring event_string(const std::string& text) {
  std::wstring wide = utf8_to_wide(text);
  if (wide.size() > EVENT_STRING_MAX) {
    size_t n = EVENT_STRING_MAX;
    // If the last kept unit is the first half of a surrogate pair, it is dropped as well, leaving
    // 31838 units and no broken character at the end.
    if (IS_HIGH_SURROGATE(wide[n - 1])) --n;
    wide.resize(n);
  }
  return wide;
}

class WIN32_EVENTLOG_SINK : public EVENTLOG_SINK {
 public:
  int register_source(const std::string& source_name) override {
    HANDLE handle = RegisterEventSourceW(nullptr, utf8_to_wide(source_name).c_str());
    // A failed registration stores null here, so the earlier source is closed too and report drops
    // its messages until a later registration succeeds.
    source_.reset(handle);
    return handle != nullptr ? 0 : -1;
  }

  void report(int event_type, const std::string& thread_tag, const std::string& message) override {
    if (!source_) return;
    std::wstring tag = event_string(thread_tag);
    std::wstring text = event_string(message);
    const wchar_t* strings[2] = {tag.c_str(), text.c_str()};
    ReportEventW(source_.get(), static_cast<WORD>(event_type), 0, 1, nullptr, 2, 0, strings,
                 nullptr);
  }

  void deregister() override { source_.reset(); }

 private:
  EVENT_SOURCE_HANDLE source_;
};

bool format_message(DWORD flags, HMODULE module, unsigned long code, std::string* text,
                    unsigned long* lookup_error) {
  wchar_t buf[2048];
  // No arguments are passed, so inserts such as %1 must be left as text, or the call would look
  // for values that are not there. A message that does not fit the buffer makes the call fail; it
  // is not cut.
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, 2048, nullptr);
  if (n == 0) {
    *lookup_error = GetLastError();
    return false;
  }
  *text = wide_to_utf8(std::wstring_view(buf, n));
  return true;
}

}  // namespace

long platform_thread_id() { return static_cast<long>(GetCurrentThreadId()); }

void platform_local_time(LOG_TIME* out) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  // SYSTEMTIME holds the full year and months from 1, so nothing is adjusted as it is on the POSIX
  // side.
  out->year = now.wYear;
  out->month = now.wMonth;
  out->day = now.wDay;
  out->hour = now.wHour;
  out->minute = now.wMinute;
  out->second = now.wSecond;
  out->millisecond = now.wMilliseconds;
}

FILE* platform_fopen(const std::string& path, const char* mode) {
  // "N": the log handle is not inherited by the commands the agent runs.
  std::wstring wide_mode = utf8_to_wide(mode) + L"N";
  // The wide call takes the name as UTF-16, so names outside the ANSI code page open too.
  return _wfopen(utf8_to_wide(path).c_str(), wide_mode.c_str());
}

int platform_file_size(const std::string& path, uint64_t* size) {
  // The 64-bit form reports sizes past 2 GB correctly.
  struct _stat64 st {};
  if (_wstat64(utf8_to_wide(path).c_str(), &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int platform_remove(const std::string& path) { return _wremove(utf8_to_wide(path).c_str()); }

// _wrename fails when the target exists, so a caller that wants to replace a file must remove the
// target first.
int platform_rename(const std::string& from, const std::string& to) {
  return _wrename(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str());
}

std::string platform_strerror(int errnum) {
  char buf[256];
  // A failed lookup gives an empty text, so callers get a valid string either way.
  if (strerror_s(buf, sizeof buf, errnum) != 0) buf[0] = '\0';
  return buf;
}

bool platform_system_message(unsigned long code, std::string* text, unsigned long* lookup_error) {
  return format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, text, lookup_error);
}

bool platform_module_message(unsigned long message_id, const char* module_name, std::string* text,
                             unsigned long* lookup_error) {
  // Finds only modules already loaded in the process and adds no reference, so there is nothing to
  // free afterwards.
  HMODULE module = GetModuleHandleW(utf8_to_wide(module_name ? module_name : "").c_str());
  if (module == nullptr) {
    *lookup_error = GetLastError();
    return false;
  }
  return format_message(FORMAT_MESSAGE_FROM_HMODULE, module, message_id, text, lookup_error);
}

// Must be read before another Win32 call that may overwrite the thread's last error.
unsigned long platform_last_error() { return GetLastError(); }
void platform_set_last_error(unsigned long error) { SetLastError(error); }

EVENTLOG_SINK& system_eventlog_sink() {
  static WIN32_EVENTLOG_SINK sink;
  return sink;
}
