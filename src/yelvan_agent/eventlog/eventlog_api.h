// The system's event log calls as the readers use them: the classic interface (with the registry
// look-ups of message files and message formatting) and the newer one, each a small interface
// with a win32/ side, a posix/ side that has neither, and an in-memory fake for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yelvan_agent/eventlog/eventlog.h"
// UTF-16 at the edge of the interfaces, UTF-8 inside: utf16_to_utf8 and utf8_to_utf16.
#include "yvnbase/utf16_utf8.h"

// Handles of logs, queries, events, render contexts, metadata and loaded modules; 0 is none.
using EVENTLOG_HANDLE = uintptr_t;

// System error codes the readers tell apart.
constexpr uint32_t EVENTLOG_ERROR_HANDLE_EOF = 38;
constexpr uint32_t EVENTLOG_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t EVENTLOG_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t EVENTLOG_ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t EVENTLOG_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t EVENTLOG_ERROR_NO_MORE_ITEMS = 259;
constexpr uint32_t EVENTLOG_ERROR_FILE_CHANGED = 1503;
constexpr uint32_t EVENTLOG_ERROR_CHANNEL_NOT_FOUND = 15007;
constexpr uint32_t EVENTLOG_ERROR_UNRESOLVED_VALUE_INSERT = 15029;
constexpr uint32_t EVENTLOG_ERROR_UNRESOLVED_PARAMETER_INSERT = 15030;
constexpr uint32_t EVENTLOG_ERROR_MAX_INSERTS_REACHED = 15031;

// Buffers are grown to what the system asks for, but never beyond this (records and rendered
// values are far smaller; a larger figure is taken as a failure).
constexpr size_t EVENTLOG_MAX_BUFFER = 16 * 1024 * 1024;

// Message formatting always gets this many insertion strings, so that a message that uses more
// inserts than the record has strings reads empty ones instead of memory past the array.
constexpr size_t EVENTLOG_MESSAGE_ARGUMENTS = 100;

// The classic interface (advapi32) and what it needs around it. Calls that fail leave the system
// error code for last_error().
class CLASSIC_EVENTLOG_API {
 public:
  virtual ~CLASSIC_EVENTLOG_API() = default;
  // RegOpenKeyExW of HKEY_LOCAL_MACHINE\path for reading (closed again at once).
  virtual bool registry_key_exists(std::u16string_view path) = 0;
  // A string value of HKEY_LOCAL_MACHINE\path; nullopt when the key or value is absent or is not
  // a string.
  virtual std::optional<std::u16string> registry_string(std::u16string_view path,
                                                        std::u16string_view value) = 0;
  // OpenEventLogW on the local computer.
  virtual EVENTLOG_HANDLE open_log(std::u16string_view name) = 0;
  virtual bool number_of_records(EVENTLOG_HANDLE log, uint32_t* count) = 0;
  virtual bool oldest_record(EVENTLOG_HANDLE log, uint32_t* number) = 0;
  // ReadEventLogW seek-read forwards from record `number` into `buffer`: as many whole records as
  // fit, in the system's EVENTLOGRECORD layout, the first one numbered `number`. Error 122 sets
  // *needed to the size that first record needs.
  virtual bool read_records(EVENTLOG_HANDLE log, uint32_t number, std::span<unsigned char> buffer,
                            uint32_t* read, uint32_t* needed) = 0;
  virtual void close_log(EVENTLOG_HANDLE log) = 0;
  // ExpandEnvironmentStringsW: the characters the expansion needs with its terminator (which
  // then fits in `buffer` when not above its size), 0 on failure.
  virtual uint32_t expand_environment(std::u16string_view text, std::span<char16_t> buffer) = 0;
  // LoadLibraryExW as a data file; 0 when it does not load.
  virtual EVENTLOG_HANDLE load_message_file(std::u16string_view path) = 0;
  // FormatMessageW from the module with the flags from-module, allocate-buffer, argument-array
  // and maximum-width mask, the user's default language, and `arguments` (exactly
  // EVENTLOG_MESSAGE_ARGUMENTS strings) as the argument array.
  virtual bool format_message(EVENTLOG_HANDLE module, uint32_t message_id,
                              const std::vector<std::u16string>& arguments,
                              std::u16string* text) = 0;
  virtual void free_module(EVENTLOG_HANDLE module) = 0;
  virtual uint32_t last_error() = 0;
};

// Variant types of rendered values, and the size of one variant (value, count, type).
constexpr uint32_t EVT_TYPE_NULL = 0;
constexpr uint32_t EVT_TYPE_STRING = 1;
constexpr uint32_t EVT_TYPE_BYTE = 4;
constexpr uint32_t EVT_TYPE_UINT16 = 6;
constexpr uint32_t EVT_TYPE_UINT64 = 10;
constexpr uint32_t EVT_TYPE_FILETIME = 17;
constexpr uint32_t EVT_TYPE_HEXINT64 = 21;
constexpr size_t EVT_VARIANT_SIZE = 16;

// The order a query gives its events in.
enum EVT_DIRECTION { EVT_OLDEST_FIRST, EVT_NEWEST_FIRST };

// The newer interface (wevtapi, bound late). Calls that fail leave the system error code for
// last_error(); a call whose function the system lacks fails with EVENTLOG_ERROR_PROC_NOT_FOUND
// and names the function in missing_function().
class EVT_API {
 public:
  virtual ~EVT_API() = default;
  // EvtOpenLog of a channel path on the local computer.
  virtual EVENTLOG_HANDLE open_log(std::u16string_view channel) = 0;
  // EvtGetLogInfo, the number of records.
  virtual bool log_record_count(EVENTLOG_HANDLE log, uint64_t* count) = 0;
  // EvtCreateRenderContext of these value paths.
  virtual EVENTLOG_HANDLE create_render_context(std::span<const std::u16string_view> paths) = 0;
  // EvtQuery of a channel path with the query text or none (every event), forwards or in reverse.
  virtual EVENTLOG_HANDLE query(std::u16string_view channel, const std::u16string* query_text,
                                EVT_DIRECTION direction) = 0;
  // EvtNext of one event without time limit; error 259 when there is none. Any other error is a
  // failure of the whole result set (the service went away, say), which later calls repeat.
  virtual bool next(EVENTLOG_HANDLE query, EVENTLOG_HANDLE* event) = 0;
  // EvtRender of the context's values into `buffer`: the variants, then the texts they point to.
  // Error 122 sets *used to the size needed.
  virtual bool render(EVENTLOG_HANDLE context, EVENTLOG_HANDLE event,
                      std::span<unsigned char> buffer, uint32_t* used, uint32_t* count) = 0;
  // EvtOpenPublisherMetadata of a provider, local computer, default locale.
  virtual EVENTLOG_HANDLE open_publisher_metadata(std::u16string_view provider) = 0;
  // EvtFormatMessage of the event's message; *used in characters with the terminator.
  virtual bool format_message(EVENTLOG_HANDLE metadata, EVENTLOG_HANDLE event,
                              std::span<char16_t> buffer, uint32_t* used) = 0;
  virtual void close(EVENTLOG_HANDLE handle) = 0;
  virtual uint32_t last_error() = 0;
  // After a failure for a missing function: the function (its ordinal when the name is empty)
  // and the library; empty otherwise.
  virtual std::string missing_function() const { return {}; }
  virtual int missing_ordinal() const { return 0; }
  virtual std::string missing_library() const { return {}; }
};

// The readers of an eventlog[] check over these interfaces.
std::unique_ptr<EVENTLOG_READER> make_classic_eventlog_reader(
    std::unique_ptr<CLASSIC_EVENTLOG_API> api);
std::unique_ptr<EVENTLOG_READER> make_eventlog6_reader(std::unique_ptr<EVT_API> api);

// The reader of this system (by its version: the newer interface from major version 6 on), or
// one that reports event logs as not supported on this build. Set as the active checks' event
// log reader before their threads start.
std::unique_ptr<EVENTLOG_READER> open_system_eventlog_reader();
