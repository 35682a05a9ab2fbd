// Fuzzes what the event log readers take from the system: the bytes of a classic event record
// (first input byte even), or the rendered values of a newer-interface event (odd), whose text
// addresses may point anywhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "yelvan_agent/eventlog/eventlog_readers.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

// Runs the event log readers against two in-memory substitutes for the system interfaces. The
// entry point stores the fuzz bytes after the first one here before it calls a reader, and
// read_records or render then copies them into the buffer that the reader supplies. The remaining
// methods give fixed or simple computed answers, so a run depends on the input alone. Both
// substitutes report a failure by setting error_ and returning false; a later success does not
// reset it, so last_error tells something only right after a failed call.
std::vector<unsigned char> input;

class RECORD_API : public CLASSIC_EVENTLOG_API {
 public:
  bool registry_key_exists(std::u16string_view) override { return true; }
  std::optional<std::u16string> registry_string(std::u16string_view,
                                                std::u16string_view value) override {
    // The list has an empty entry in the middle, and load_message_file refuses a.dll, so only
    // b.dll yields a module from it.
    if (value == u"EventMessageFile") return u"a.dll;;b.dll";
    return u"p.dll";
  }
  EVENTLOG_HANDLE open_log(std::u16string_view) override { return 1; }
  bool number_of_records(EVENTLOG_HANDLE, uint32_t* count) override {
    *count = 1;
    return true;
  }
  bool oldest_record(EVENTLOG_HANDLE, uint32_t* number) override {
    *number = 1;
    return true;
  }
  bool read_records(EVENTLOG_HANDLE, uint32_t, std::span<unsigned char> buffer, uint32_t* read,
                    uint32_t* needed) override {
    // The required size goes out together with the error, so that a caller can come back with a
    // larger buffer. The record number is ignored: each call offers the same bytes.
    if (input.size() > buffer.size()) {
      *needed = static_cast<uint32_t>(input.size());
      error_ = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    std::memcpy(buffer.data(), input.data(), input.size());
    *read = static_cast<uint32_t>(input.size());
    return true;
  }
  void close_log(EVENTLOG_HANDLE) override {}
  uint32_t expand_environment(std::u16string_view text, std::span<char16_t> buffer) override {
    if (text.size() + 1 <= buffer.size()) {
      std::memcpy(buffer.data(), text.data(), text.size() * 2);
      buffer[text.size()] = u'\0';
    }
    // The count includes the terminator and is returned even when nothing was copied: "a.dll"
    // gives 6, and a buffer of 5 characters stays untouched.
    return static_cast<uint32_t>(text.size() + 1);
  }
  EVENTLOG_HANDLE load_message_file(std::u16string_view path) override {
    return path == u"b.dll" || path == u"p.dll" ? 2 : 0;
  }
  bool format_message(EVENTLOG_HANDLE, uint32_t id, const std::vector<std::u16string>& arguments,
                      std::u16string* text) override {
    // Identifiers divisible by three have no text: 6 fails, 7 succeeds.
    if (id % 3 == 0) return false;
    // The arguments joined: parameter references in them are resolved afterwards.
    for (const std::u16string& a : arguments) *text += a;
    *text += u"%%12 \r\n";
    return true;
  }
  void free_module(EVENTLOG_HANDLE) override {}
  uint32_t last_error() override { return error_; }

 private:
  uint32_t error_ = 0;
};

class RENDER_API : public EVT_API {
 public:
  EVENTLOG_HANDLE open_log(std::u16string_view) override { return 1; }
  bool log_record_count(EVENTLOG_HANDLE, uint64_t* count) override {
    *count = 1;
    return true;
  }
  EVENTLOG_HANDLE create_render_context(std::span<const std::u16string_view>) override { return 2; }
  EVENTLOG_HANDLE query(std::u16string_view, const std::u16string*, EVT_DIRECTION) override {
    // Each query starts again with two events, which both render the same input; the third call of
    // next ends the list.
    events_ = 2;
    return 3;
  }
  bool next(EVENTLOG_HANDLE, EVENTLOG_HANDLE* event) override {
    if (events_ == 0) {
      error_ = EVENTLOG_ERROR_NO_MORE_ITEMS;
      return false;
    }
    events_--;
    *event = 4;
    return true;
  }
  bool render(EVENTLOG_HANDLE, EVENTLOG_HANDLE, std::span<unsigned char> buffer, uint32_t* used,
              uint32_t* count) override {
    *used = static_cast<uint32_t>(input.size());
    *count = input.empty() ? 0 : input[0];
    if (input.size() > buffer.size()) {
      error_ = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    std::memcpy(buffer.data(), input.data(), input.size());
    // Text addresses inside the buffer, so that texts are read too, not only refused.
    for (size_t i = 0; i + 8 <= input.size() && i < 7 * EVT_VARIANT_SIZE; i += EVT_VARIANT_SIZE) {
      // The flag is read from input, not from the buffer being patched. A slot starting with bytes
      // 3 and 16 gets the address of the buffer's start plus 16; a slot with an even first byte
      // keeps its raw bytes.
      if (input[i] & 1) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(buffer.data()) + input[i + 1];
        std::memcpy(buffer.data() + i, &address, sizeof(address));
      }
    }
    return true;
  }
  EVENTLOG_HANDLE open_publisher_metadata(std::u16string_view) override { return 0; }
  bool format_message(EVENTLOG_HANDLE, EVENTLOG_HANDLE, std::span<char16_t>, uint32_t*) override {
    return false;
  }
  void close(EVENTLOG_HANDLE) override {}
  uint32_t last_error() override { return error_; }

 private:
  int events_ = 0;
  uint32_t error_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr), true);
  (void)quiet;
  if (size < 1) return 0;
  input.assign(data + 1, data + size);
  uint64_t lastlogsize = 0;
  EVENTLOG_RECORD record;
  if (data[0] % 2 == 0) {
    RECORD_API api;
    process_eventlog(api, "App", &lastlogsize, &record, 0);
  } else {
    RENDER_API api;
    EVENTLOG6_STATE state;
    // The state is finalized only after a successful initialization.
    if (SUCCEED == initialize_eventlog6(api, "App", &lastlogsize, &state)) {
      process_eventlog6(api, "App", &lastlogsize, &record, &state, 0);
      finalize_eventlog6(api, &state);
    }
  }
  return 0;
}
