// The event log interfaces of Windows: the classic calls of advapi32 with the registry and message
// formatting, and the newer wevtapi.dll, loaded on first use so that the agent starts without it.
// The reader is chosen by the system's major version (6 and later: the newer interface).
#include <windows.h>
// winevt.h needs the types of windows.h.
#include <winevt.h>

#include <mutex>

#include "yelvan_agent/eventlog/eventlog_api.h"
#include "yvnbase/win32/handles.h"
#include "yvnlog/log.h"

namespace {

// Puts the system's event log calls behind the two interfaces the readers use. Handles cross as
// integers, with 0 for a failed open, and text is copied to terminated wide strings for the length
// of a call. A failing call generally leaves its system error in the object, to be fetched through
// last_error before another failure replaces it. The newer interface goes through a table of
// function pointers filled once per process, and checks an entry before calling it. The factory at
// the end picks one implementation and gives it to the matching reader.
const wchar_t* wide(std::u16string_view text, std::wstring* holder) {
  holder->assign(text.begin(), text.end());
  return holder->c_str();
}

EVENTLOG_HANDLE to_handle(void* handle) { return reinterpret_cast<EVENTLOG_HANDLE>(handle); }
template <typename T>
T from_handle(EVENTLOG_HANDLE handle) {
  return reinterpret_cast<T>(handle);
}

class WIN32_CLASSIC_API : public CLASSIC_EVENTLOG_API {
 public:
  bool registry_key_exists(std::u16string_view path) override {
    std::wstring p;
    REGISTRY_KEY key;
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(path, &p), 0, KEY_READ, key.receive());
    if (ERROR_SUCCESS != rc) {
      error_ = static_cast<uint32_t>(rc);
      return false;
    }
    return true;
  }

  std::optional<std::u16string> registry_string(std::u16string_view path,
                                                std::u16string_view value) override {
    std::wstring p, v;
    REGISTRY_KEY key;
    if (ERROR_SUCCESS !=
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(path, &p), 0, KEY_READ, key.receive())) {
      return std::nullopt;
    }
    std::optional<std::u16string> out;
    DWORD type = 0, size = 0;
    if (ERROR_SUCCESS ==
            RegQueryValueExW(key.get(), wide(value, &v), nullptr, &type, nullptr, &size) &&
        (REG_SZ == type || REG_EXPAND_SZ == type)) {
      std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
      if (ERROR_SUCCESS == RegQueryValueExW(key.get(), v.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(data.data()), &got)) {
        data[std::min<size_t>(got / sizeof(wchar_t), data.size() - 1)] = L'\0';
        out = std::u16string(reinterpret_cast<const char16_t*>(data.data()));
      }
    }
    return out;
  }

  EVENTLOG_HANDLE open_log(std::u16string_view name) override {
    std::wstring n;
    HANDLE h = OpenEventLogW(nullptr, wide(name, &n));
    if (!h) error_ = GetLastError();
    return to_handle(h);
  }
  bool number_of_records(EVENTLOG_HANDLE log, uint32_t* count) override {
    DWORD n = 0;
    if (!GetNumberOfEventLogRecords(from_handle<HANDLE>(log), &n)) return failed();
    *count = n;
    return true;
  }
  bool oldest_record(EVENTLOG_HANDLE log, uint32_t* number) override {
    DWORD n = 0;
    if (!GetOldestEventLogRecord(from_handle<HANDLE>(log), &n)) return failed();
    *number = n;
    return true;
  }
  bool read_records(EVENTLOG_HANDLE log, uint32_t number, std::span<unsigned char> buffer,
                    uint32_t* read, uint32_t* needed) override {
    DWORD got = 0, need = 0;
    const BOOL ok =
        ReadEventLogW(from_handle<HANDLE>(log), EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, number,
                      buffer.data(), static_cast<DWORD>(buffer.size()), &got, &need);
    *read = got;
    *needed = need;
    return ok ? true : failed();
  }
  void close_log(EVENTLOG_HANDLE log) override { CloseEventLog(from_handle<HANDLE>(log)); }
  uint32_t expand_environment(std::u16string_view text, std::span<char16_t> buffer) override {
    std::wstring t;
    const DWORD n =
        ExpandEnvironmentStringsW(wide(text, &t), reinterpret_cast<wchar_t*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()));
    if (n == 0) error_ = GetLastError();
    return n;
  }
  EVENTLOG_HANDLE load_message_file(std::u16string_view path) override {
    std::wstring p;
    HMODULE m = LoadLibraryExW(wide(path, &p), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!m) error_ = GetLastError();
    return to_handle(m);
  }
  bool format_message(EVENTLOG_HANDLE module, uint32_t message_id,
                      const std::vector<std::u16string>& arguments, std::u16string* text) override {
    // The array always has as many entries as a message can use, so no insert reads past it.
    std::vector<DWORD_PTR> pointers(EVENTLOG_MESSAGE_ARGUMENTS);
    static const wchar_t empty[] = L"";
    for (size_t i = 0; i < pointers.size(); i++) {
      pointers[i] = reinterpret_cast<DWORD_PTR>(
          i < arguments.size() ? reinterpret_cast<const wchar_t*>(arguments[i].c_str()) : empty);
    }
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the system's block.
    LOCAL_MEMORY<wchar_t> out;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        from_handle<HMODULE>(module), message_id, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(out.receive()), 0, reinterpret_cast<va_list*>(pointers.data()));
    if (n == 0 || !out) {
      error_ = GetLastError();
      return false;
    }
    text->assign(reinterpret_cast<const char16_t*>(out.get()), n);
    return true;
  }
  void free_module(EVENTLOG_HANDLE module) override { FreeLibrary(from_handle<HMODULE>(module)); }
  uint32_t last_error() override { return error_; }

 private:
  bool failed() {
    error_ = GetLastError();
    return false;
  }
  // A success does not reset this, so it means something just after a failed call.
  uint32_t error_ = 0;
};

// wevtapi.dll and its functions, loaded on first use by any thread; a null entry is a function
// (or the library) the system lacks.
constexpr const char* WEVTAPI = "wevtapi.dll";
struct WEVTAPI_FUNCTIONS {
  // decltype takes the type from the declaration in winevt.h without using the function, so these
  // entries create no link-time need for the library.
  decltype(&EvtOpenLog) open_log = nullptr;
  decltype(&EvtGetLogInfo) get_log_info = nullptr;
  decltype(&EvtCreateRenderContext) create_render_context = nullptr;
  decltype(&EvtQuery) query = nullptr;
  decltype(&EvtNext) next = nullptr;
  decltype(&EvtRender) render = nullptr;
  decltype(&EvtOpenPublisherMetadata) open_publisher_metadata = nullptr;
  decltype(&EvtFormatMessage) format_message = nullptr;
  decltype(&EvtClose) close = nullptr;
};

template <typename FUNCTION>
void bind(HMODULE module, const char* name, FUNCTION* pointer) {
  // Without a module the entry keeps its null; a name that GetProcAddress cannot find stores null
  // as well, so both cases look the same to have().
  if (!module) return;
  // Through the generic function pointer type: a direct cast between unrelated function pointer
  // types draws a warning.
  *pointer = reinterpret_cast<FUNCTION>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const WEVTAPI_FUNCTIONS& wevtapi() {
  static WEVTAPI_FUNCTIONS functions;
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled; afterwards it is just read, so
  // it needs no lock. The module is not released, which keeps the pointers valid.
  std::call_once(once, [] {
    HMODULE module = LoadLibraryW(L"wevtapi.dll");
    if (!module) {
      yvn_log(LOG_LEVEL_DEBUG, "cannot load %s: %s", WEVTAPI, system_error_text(GetLastError()));
    }
    bind(module, "EvtOpenLog", &functions.open_log);
    bind(module, "EvtGetLogInfo", &functions.get_log_info);
    bind(module, "EvtCreateRenderContext", &functions.create_render_context);
    bind(module, "EvtQuery", &functions.query);
    bind(module, "EvtNext", &functions.next);
    bind(module, "EvtRender", &functions.render);
    bind(module, "EvtOpenPublisherMetadata", &functions.open_publisher_metadata);
    bind(module, "EvtFormatMessage", &functions.format_message);
    bind(module, "EvtClose", &functions.close);
  });
  return functions;
}

class WIN32_EVT_API : public EVT_API {
 public:
  WIN32_EVT_API() : f_(wevtapi()) {}

  EVENTLOG_HANDLE open_log(std::u16string_view channel) override {
    if (!have(f_.open_log, "EvtOpenLog")) return 0;
    std::wstring c;
    return result(f_.open_log(nullptr, wide(channel, &c), EvtOpenChannelPath));
  }
  bool log_record_count(EVENTLOG_HANDLE log, uint64_t* count) override {
    if (!have(f_.get_log_info, "EvtGetLogInfo")) return false;
    EVT_VARIANT value{};
    DWORD used = 0;
    if (!f_.get_log_info(from_handle<EVT_HANDLE>(log), EvtLogNumberOfLogRecords, sizeof(value),
                         &value, &used)) {
      return failed();
    }
    *count = value.Type == EvtVarTypeNull ? 0 : value.UInt64Val;
    return true;
  }
  EVENTLOG_HANDLE create_render_context(std::span<const std::u16string_view> paths) override {
    if (!have(f_.create_render_context, "EvtCreateRenderContext")) return 0;
    std::vector<std::wstring> texts(paths.size());
    std::vector<LPCWSTR> pointers;
    for (size_t i = 0; i < paths.size(); i++) pointers.push_back(wide(paths[i], &texts[i]));
    return result(f_.create_render_context(static_cast<DWORD>(pointers.size()), pointers.data(),
                                           EvtRenderContextValues));
  }
  EVENTLOG_HANDLE query(std::u16string_view channel, const std::u16string* query_text,
                        EVT_DIRECTION direction) override {
    if (!have(f_.query, "EvtQuery")) return 0;
    std::wstring c, q;
    const DWORD order =
        direction == EVT_NEWEST_FIRST ? EvtQueryReverseDirection : EvtQueryForwardDirection;
    return result(f_.query(nullptr, wide(channel, &c), query_text ? wide(*query_text, &q) : nullptr,
                           EvtQueryChannelPath | order));
  }
  bool next(EVENTLOG_HANDLE query, EVENTLOG_HANDLE* event) override {
    if (!have(f_.next, "EvtNext")) return false;
    EVT_HANDLE e = nullptr;
    DWORD returned = 0;
    if (!f_.next(from_handle<EVT_HANDLE>(query), 1, &e, INFINITE, 0, &returned)) return failed();
    if (returned == 0 || e == nullptr) {
      error_ = ERROR_NO_MORE_ITEMS;
      return false;
    }
    *event = to_handle(e);
    return true;
  }
  bool render(EVENTLOG_HANDLE context, EVENTLOG_HANDLE event, std::span<unsigned char> buffer,
              uint32_t* used, uint32_t* count) override {
    if (!have(f_.render, "EvtRender")) return false;
    DWORD u = 0, c = 0;
    const BOOL ok =
        f_.render(from_handle<EVT_HANDLE>(context), from_handle<EVT_HANDLE>(event),
                  EvtRenderEventValues, static_cast<DWORD>(buffer.size()), buffer.data(), &u, &c);
    *used = u;
    *count = c;
    return ok ? true : failed();
  }
  EVENTLOG_HANDLE open_publisher_metadata(std::u16string_view provider) override {
    if (!have(f_.open_publisher_metadata, "EvtOpenPublisherMetadata")) return 0;
    std::wstring p;
    return result(f_.open_publisher_metadata(nullptr, wide(provider, &p), nullptr, 0, 0));
  }
  bool format_message(EVENTLOG_HANDLE metadata, EVENTLOG_HANDLE event, std::span<char16_t> buffer,
                      uint32_t* used) override {
    if (!have(f_.format_message, "EvtFormatMessage")) return false;
    DWORD u = 0;
    const BOOL ok =
        f_.format_message(from_handle<EVT_HANDLE>(metadata), from_handle<EVT_HANDLE>(event), 0, 0,
                          nullptr, EvtFormatMessageEvent, static_cast<DWORD>(buffer.size()),
                          buffer.empty() ? nullptr : reinterpret_cast<wchar_t*>(buffer.data()), &u);
    *used = u;
    return ok ? true : failed();
  }
  void close(EVENTLOG_HANDLE handle) override {
    if (f_.close) f_.close(from_handle<EVT_HANDLE>(handle));
  }
  uint32_t last_error() override { return error_; }
  std::string missing_function() const override { return missing_; }
  std::string missing_library() const override { return missing_.empty() ? "" : WEVTAPI; }

 private:
  template <typename FUNCTION>
  bool have(FUNCTION function, const char* name) {
    if (function) return true;
    // Keeps the first name that was missed, even if others follow. When the library itself did not
    // load, this is the first function asked for.
    if (missing_.empty()) missing_ = name;
    error_ = ERROR_PROC_NOT_FOUND;
    return false;
  }
  EVENTLOG_HANDLE result(EVT_HANDLE handle) {
    if (!handle) error_ = GetLastError();
    return to_handle(handle);
  }
  bool failed() {
    error_ = GetLastError();
    return false;
  }
  const WEVTAPI_FUNCTIONS& f_;
  uint32_t error_ = 0;
  std::string missing_;
};

}  // namespace

std::unique_ptr<EVENTLOG_READER> open_system_eventlog_reader() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // Deprecated for its compatibility shims, which report at most 6.2 here: enough to tell 6.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const BOOL known = GetVersionExW(&version);
#pragma GCC diagnostic pop
  // A version that cannot be determined falls to the classic interface. wevtapi.dll is loaded by
  // the WIN32_EVT_API constructor, so the classic path does not touch it.
  if (known && version.dwMajorVersion >= 6) {
    return make_eventlog6_reader(std::make_unique<WIN32_EVT_API>());
  }
  return make_classic_eventlog_reader(std::make_unique<WIN32_CLASSIC_API>());
}
