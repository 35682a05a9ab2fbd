// The classic event log reader: one record per call after lastlogsize, its message formatted from
// the message files its source registered, over CLASSIC_EVENTLOG_API.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "yelvan_agent/eventlog/eventlog_readers.h"
#include "yelvan_agent/eventlog/eventlog_text.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

namespace {

// Registry paths are formatted into buffers of this many characters, the terminator included.
constexpr size_t REGISTRY_PATH_SIZE = 260;
// Ends in a separator, so the log's name is appended directly. Its 43 characters leave 216 for the
// log and source names within the 259 that fit.
constexpr std::u16string_view EVENTLOG_KEY = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
// Larger than the fixed part of a record, so a short record comes with one read; a longer one is
// read again at the size the system names.
constexpr size_t FIRST_READ_SIZE = 512;
// Must not exceed EVENTLOG_MESSAGE_ARGUMENTS, or expand_message would cut strings off when it
// sizes the argument array.
constexpr size_t MAX_STRINGS = 100;
constexpr size_t FIRST_EXPAND_SIZE = 260;
// The expansion can change between two calls (another thread setting a variable); give up after
// this many growths rather than loop.
constexpr int MAX_EXPAND_TRIES = 8;

// The fixed part of the system's EVENTLOGRECORD, and where its fields are.
constexpr size_t RECORD_FIXED_SIZE = 56;
// Byte offsets from the start of the record. They all lie within its first 56 bytes, so they can
// be read as soon as that many are known to be there.
constexpr size_t OFFSET_LENGTH = 0;
constexpr size_t OFFSET_TIME_GENERATED = 12;
constexpr size_t OFFSET_EVENT_ID = 20;
constexpr size_t OFFSET_EVENT_TYPE = 24;
constexpr size_t OFFSET_NUM_STRINGS = 26;
constexpr size_t OFFSET_STRING_OFFSET = 36;

// Copied instead of cast, as the bytes need not be aligned for the type. The caller makes sure
// that four bytes are there.
uint32_t read_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
uint16_t read_u16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A NUL-terminated UTF-16 text at `offset` of the record, cut at the record's end when its
// terminator is missing; *next is the offset after it.
std::u16string record_text(std::span<const unsigned char> record, size_t offset, size_t* next) {
  std::u16string text;
  size_t at = offset;
  // A text "App" at offset 56 takes three units and a terminator, so *next becomes 64, where the
  // following string of the record begins.
  while (at + 2 <= record.size()) {
    const char16_t c = static_cast<char16_t>(read_u16(record.data() + at));
    at += 2;
    if (c == u'\0') break;
    text.push_back(c);
  }
  if (next) *next = at;
  return text;
}

// HKEY_LOCAL_MACHINE path of a log or of a log's source; nullopt when it does not fit the
// registry path buffer (a cut path would name another key).
std::optional<std::u16string> eventlog_key(const std::u16string& log,
                                           const std::u16string* source) {
  std::u16string path(EVENTLOG_KEY);
  path += log;
  if (source) {
    path += u'\\';
    path += *source;
  }
  // The limit counts the terminator, so 259 characters is the longest path that passes.
  if (path.size() >= REGISTRY_PATH_SIZE) return std::nullopt;
  return path;
}

// Closes the log on whichever way process_eventlog returns after opening it.
class LOG_CLOSER {
 public:
  LOG_CLOSER(CLASSIC_EVENTLOG_API& api, EVENTLOG_HANDLE handle) : api_(api), handle_(handle) {}
  ~LOG_CLOSER() {
    if (handle_) api_.close_log(handle_);
  }
  LOG_CLOSER(const LOG_CLOSER&) = delete;
  LOG_CLOSER& operator=(const LOG_CLOSER&) = delete;

 private:
  CLASSIC_EVENTLOG_API& api_;
  EVENTLOG_HANDLE handle_;
};

// Keeps a message file loaded while texts are formatted from it and frees it at the end of the
// scope. The handle may be 0 for a file that didn't load, so get() has to be tested first.
class MODULE {
 public:
  MODULE(CLASSIC_EVENTLOG_API& api, EVENTLOG_HANDLE handle) : api_(api), handle_(handle) {}
  ~MODULE() {
    if (handle_) api_.free_module(handle_);
  }
  MODULE(const MODULE&) = delete;
  MODULE& operator=(const MODULE&) = delete;
  EVENTLOG_HANDLE get() const { return handle_; }

 private:
  CLASSIC_EVENTLOG_API& api_;
  EVENTLOG_HANDLE handle_;
};

// The path with its environment variables expanded, or nullopt.
std::optional<std::u16string> expand_path(CLASSIC_EVENTLOG_API& api, std::u16string_view path) {
  std::vector<char16_t> buffer(FIRST_EXPAND_SIZE);
  for (int i = 0; i < MAX_EXPAND_TRIES; i++) {
    const uint32_t needed = api.expand_environment(path, buffer);
    if (needed == 0) return std::nullopt;
    // The size returned includes the terminator, which the string leaves out. An expansion of 300
    // characters asks for 301: the first buffer of 260 is too small, the second call fills one of
    // 301, and 300 are kept.
    if (needed <= buffer.size()) return std::u16string(buffer.data(), needed - 1);
    if (needed > EVENTLOG_MAX_BUFFER / sizeof(char16_t)) return std::nullopt;
    buffer.resize(needed);
  }
  return std::nullopt;
}

// The message file, expanded and loaded as a data file; 0 when it does not load.
EVENTLOG_HANDLE load_message_file(CLASSIC_EVENTLOG_API& api, std::u16string_view path) {
  // The caller has to free the module, which is why the results go straight into a MODULE. A path
  // that can't be expanded gives 0 like a file that doesn't load.
  const std::optional<std::u16string> expanded = expand_path(api, path);
  return expanded ? api.load_message_file(*expanded) : 0;
}

// An empty text is still a result and differs from nullopt, which means that the module couldn't
// format this id. The text is a copy, so it stays valid after the module is freed.
std::optional<std::string> format_from(CLASSIC_EVENTLOG_API& api, EVENTLOG_HANDLE module,
                                       uint32_t id, const std::vector<std::u16string>& arguments) {
  std::u16string text;
  if (!api.format_message(module, id, arguments, &text)) return std::nullopt;
  std::string message = utf16_to_utf8(text);
  strip_message_end(message);
  return message;
}

// Replaces every "%%<digits>" that the parameter module defines by its text.
void replace_parameters(CLASSIC_EVENTLOG_API& api, EVENTLOG_HANDLE module, std::string* message) {
  // Parameter texts take no inserts of the record; empty ones keep the call as safe as above.
  const std::vector<std::u16string> no_arguments(EVENTLOG_MESSAGE_ARGUMENTS);
  size_t at = 0;
  while ((at = message->find("%%", at)) != std::string::npos) {
    size_t end = at + 2;
    uint64_t id = 0;
    // Stops once the number is above 32 bits, before a long run of digits could overflow the
    // 64-bit sum; the id is then not looked up at all.
    while (end < message->size() && message->at(end) >= '0' && message->at(end) <= '9' &&
           id <= UINT32_MAX) {
      id = id * 10 + static_cast<uint64_t>(message->at(end) - '0');
      end++;
    }
    std::optional<std::string> text;
    // Without digits there is no id to look up, and "%%" stays in the message as it is.
    if (end > at + 2 && id <= UINT32_MAX) {
      text = format_from(api, module, static_cast<uint32_t>(id), no_arguments);
    }
    if (text) {
      // In "%%1833 done" the six characters "%%1833" give way to the text of id 1833. The search
      // goes on behind the inserted text, so a parameter text that itself contains "%%" can't make
      // the loop endless.
      message->replace(at, end - at, *text);
      at += text->size();
    } else {
      at = end;
    }
  }
}

// The message from the first of the source's message files that formats it.
std::optional<std::string> expand_message(CLASSIC_EVENTLOG_API& api, const std::u16string& log,
                                          const std::u16string& source, uint32_t event_id,
                                          const std::vector<std::u16string>& strings) {
  // Returns nullopt when the key path is too long, the source has no message files registered, or
  // none of them formats the id; the caller then writes a text of its own.
  const std::optional<std::u16string> key = eventlog_key(log, &source);
  if (!key) return std::nullopt;
  const std::optional<std::u16string> files = api.registry_string(*key, u"EventMessageFile");
  if (!files) return std::nullopt;
  const std::optional<std::u16string> parameter_file =
      api.registry_string(*key, u"ParameterMessageFile");

  // Padded with empty strings to the fixed count, because the message decides which inserts it
  // uses, whatever number of strings the record has.
  std::vector<std::u16string> arguments(strings);
  arguments.resize(EVENTLOG_MESSAGE_ARGUMENTS);

  std::optional<std::string> message;
  size_t start = 0;
  // Goes through the list separated by semicolons: "a.dll;b.dll" has 11 characters, so the parts
  // start at 0 and 6, and start 12 ends the loop.
  while (!message && start <= files->size()) {
    size_t end = files->find(u';', start);
    if (end == std::u16string::npos) end = files->size();
    const std::u16string_view path = std::u16string_view(*files).substr(start, end - start);
    // Has to come before the test for an empty part, or "a.dll;;b.dll" would come back to the same
    // place for ever.
    start = end + 1;
    if (path.empty()) continue;
    const MODULE module(api, load_message_file(api, path));
    if (module.get()) message = format_from(api, module.get(), event_id, arguments);
  }
  // Parameters are replaced in a message already formatted, so the inserts taken from the record
  // may hold "%%" numbers as well.
  if (message && parameter_file) {
    const MODULE module(api, load_message_file(api, *parameter_file));
    if (module.get()) replace_parameters(api, module.get(), &*message);
  }
  return message;
}

// Tells a record that is no longer there from a real read failure. process_eventlog passes over
// both but reports a failure just for the second kind.
bool record_gone(uint32_t error) {
  return error == EVENTLOG_ERROR_HANDLE_EOF || error == EVENTLOG_ERROR_INVALID_PARAMETER ||
         error == EVENTLOG_ERROR_FILE_CHANGED;
}

// The record number reading goes on after, modulo 2^32: the progress itself while it lies on the
// oldest record's predecessor or on a record of the log (`count` numbers from `oldest` on), else
// (records overwritten past it, or the log cleared) the oldest record's predecessor; the newest
// record with skip_old; 0 for an empty log.
uint32_t classic_progress(uint32_t progress, uint32_t oldest, uint32_t count, bool skip_old) {
  // An empty log is new or was cleared: its first record will be number 1.
  if (count == 0) return 0;
  if (skip_old) return oldest + count - 1;
  // Where the record after the progress lies in the log: 0 for the oldest, count when there is
  // nothing newer. Beyond that the progress is on no record: older records were overwritten past
  // it, or the log was cleared and numbering began again; either way reading starts at the
  // oldest record.
  if (static_cast<uint32_t>(progress + 1 - oldest) <= count) return progress;
  return oldest - 1;
}

}  // namespace

// On success the caller owns the handle and has to close it; on failure the handle is 0 and *error
// holds the reason. *count and *oldest are meaningful on success alone.
int yvn_open_eventlog(CLASSIC_EVENTLOG_API& api, const std::u16string& name,
                      EVENTLOG_HANDLE* handle, uint32_t* count, uint32_t* oldest, uint32_t* error) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "yvn_open_eventlog");
  int ret = FAIL;
  *handle = 0;
  *error = 0;
  // The registry is asked first because Windows may open the Application log in place of a name it
  // doesn't know, and its records would then be reported under the wrong log.
  const std::optional<std::u16string> key = eventlog_key(name, nullptr);
  if (!key) {
    *error = EVENTLOG_ERROR_FILENAME_EXCED_RANGE;
  } else if (!api.registry_key_exists(*key)) {
    *error = api.last_error();
  } else if (0 == (*handle = api.open_log(name))) {
    *error = api.last_error();
  } else if (!api.number_of_records(*handle, count) || !api.oldest_record(*handle, oldest)) {
    *error = api.last_error();
    // The error was saved before this call, which could replace it.
    api.close_log(*handle);
    *handle = 0;
  } else {
    yvn_log(LOG_LEVEL_DEBUG, "%s() number of records:%u oldest record:%u", "yvn_open_eventlog",
            static_cast<unsigned>(*count), static_cast<unsigned>(*oldest));
    ret = SUCCEED;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "yvn_open_eventlog", result_code_name(ret));
  return ret;
}

// Reads one record by its number and fills *record from it. Reading may bring in several records,
// but the first is the one used. On failure the record is empty and *error tells record_gone()
// what kind of failure it was.
int yvn_get_eventlog_message(CLASSIC_EVENTLOG_API& api, uint32_t number, EVENTLOG_HANDLE handle,
                             const std::u16string& name, EVENTLOG_RECORD* record, uint32_t* error) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() lastlogsize:%u", "yvn_get_eventlog_message",
          static_cast<unsigned>(number));
  *record = EVENTLOG_RECORD{};
  *error = 0;
  std::vector<unsigned char> buffer(FIRST_READ_SIZE);
  uint32_t read = 0, needed = 0;
  bool ok = api.read_records(handle, number, buffer, &read, &needed);
  // One retry with the size the system named, provided it is larger than the buffer and within the
  // limit.
  if (!ok && EVENTLOG_ERROR_INSUFFICIENT_BUFFER == api.last_error() && needed > buffer.size() &&
      needed <= EVENTLOG_MAX_BUFFER) {
    buffer.resize(needed);
    ok = api.read_records(handle, number, buffer, &read, &needed);
  }
  // A read that succeeds with fewer than 56 bytes is treated as a missing record, since the fixed
  // fields couldn't all be read.
  if (ok && read < RECORD_FIXED_SIZE) {
    ok = false;  // nothing a record can be taken from
    *error = EVENTLOG_ERROR_HANDLE_EOF;
  } else if (!ok) {
    *error = api.last_error();
  }
  if (!ok) {
    yvn_log(LOG_LEVEL_DEBUG, "%s(): %s", "yvn_get_eventlog_message", system_error_text(*error));
    return FAIL;
  }

  // Every scan stays within the record: its own length, or what was read when that is less.
  const size_t length =
      std::min({size_t{read_u32(buffer.data() + OFFSET_LENGTH)}, size_t{read}, buffer.size()});
  // A record that states a length below 56 still gets a span of 56, so the fixed fields can be
  // read; that many bytes were read, as checked above.
  const std::span<const unsigned char> rec(buffer.data(), std::max(length, RECORD_FIXED_SIZE));
  // The full 32-bit id is needed to find the message, while the record shows its low 16 bits:
  // 0x40001B7C is looked up whole and reported as 7036.
  const uint32_t event_id = read_u32(rec.data() + OFFSET_EVENT_ID);
  record->severity = read_u16(rec.data() + OFFSET_EVENT_TYPE);
  record->timestamp = read_u32(rec.data() + OFFSET_TIME_GENERATED);
  record->eventid = event_id & 0xFFFF;
  // The source name follows directly after the fixed part.
  const std::u16string source = record_text(rec, RECORD_FIXED_SIZE, nullptr);
  record->source = utf16_to_utf8(source);

  std::vector<std::u16string> strings;
  const size_t string_count =
      std::min<size_t>(read_u16(rec.data() + OFFSET_NUM_STRINGS), MAX_STRINGS);
  size_t at = read_u32(rec.data() + OFFSET_STRING_OFFSET);
  // The strings lie one behind the other, and each read moves at to the next. An offset inside the
  // fixed part, or at the end of the record, ends the loop, so there may be fewer strings than the
  // record states.
  for (size_t i = 0; i < string_count && at >= RECORD_FIXED_SIZE && at < rec.size(); i++) {
    strings.push_back(record_text(rec, at, &at));
  }

  record->message = expand_message(api, name, source, event_id, strings);
  if (!record->message) {
    std::string text = yvn_format(
        "The description for Event ID:%lu in Source:'%s' cannot be found. The local computer may "
        "not have the necessary registry information or message DLL files to display messages "
        "from a remote computer.",
        record->eventid, record->source.c_str());
    // With no message to insert them into, the strings are listed after the substitute text, so
    // that what the event says isn't lost.
    if (!strings.empty()) {
      text += " The following information is part of the event: ";
      for (size_t i = 0; i < strings.size(); i++) {
        if (i > 0) text += "; ";
        text += utf16_to_utf8(strings[i]);
      }
    }
    record->message = std::move(text);
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "yvn_get_eventlog_message", result_code_name(SUCCEED));
  return SUCCEED;
}

int process_eventlog(CLASSIC_EVENTLOG_API& api, const char* name, uint64_t* lastlogsize,
                     EVENTLOG_RECORD* record, unsigned char skip_old, bool* read_error_logged) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() source:'%s' lastlogsize:%" PRIu64, "process_eventlog",
          name ? name : "", *lastlogsize);
  *record = EVENTLOG_RECORD{};
  if (name == nullptr || *name == '\0') {
    yvn_log(LOG_LEVEL_WARNING, "cannot open eventlog with empty name");
    return FAIL;
  }
  const std::u16string wname = utf8_to_utf16(name);
  EVENTLOG_HANDLE handle = 0;
  uint32_t count = 0, oldest = 0, error = 0;
  if (SUCCEED != yvn_open_eventlog(api, wname, &handle, &count, &oldest, &error)) {
    yvn_log(LOG_LEVEL_ERROR, "cannot open eventlog '%s': %s", name, system_error_text(error));
    return FAIL;
  }
  const LOG_CLOSER closer(api, handle);

  // Progress kept as a wider number (a sum past 0xFFFFFFFF) names the record of its low 32 bits.
  const uint32_t before = static_cast<uint32_t>(*lastlogsize);
  const uint32_t progress = classic_progress(before, oldest, count, 1 == skip_old);
  if (1 == skip_old) {
    yvn_log(LOG_LEVEL_DEBUG, "skipping existing data: lastlogsize:%u", progress);
  } else if (count > 0 && progress != before) {
    yvn_log(LOG_LEVEL_DEBUG,
            "lastlogsize:%u is on no record (older ones overwritten, or the log cleared): reading "
            "from the oldest record:%u",
            before, oldest);
  }
  *lastlogsize = progress;

  uint32_t unreadable = 0, first_unreadable = 0, unreadable_error = 0;
  const uint32_t left = count == 0 ? 0 : count - static_cast<uint32_t>(progress + 1 - oldest);
  for (uint32_t i = 0; i < left; i++) {
    const uint32_t number = progress + 1 + i;
    if (SUCCEED == yvn_get_eventlog_message(api, number, handle, wname, record, &error)) {
      *lastlogsize = number;
      break;
    }
    // A record overwritten since the count is gone, not unreadable.
    if (!record_gone(error) && 0 == unreadable++) {
      first_unreadable = number;
      unreadable_error = error;
    }
  }
  if (unreadable > 0) {
    // Records the log holds but cannot give (a damaged file) are passed over; a check says so
    // once, not once per record or per call.
    const bool logged = read_error_logged && *read_error_logged;
    yvn_log(logged ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARNING,
            "skipping %u unreadable record(s) of eventlog '%s' from record %u: %s", unreadable,
            name, first_unreadable, system_error_text(unreadable_error));
    if (read_error_logged) *read_error_logged = true;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "process_eventlog", result_code_name(SUCCEED));
  return SUCCEED;
}

namespace {

// Made for one check, like every reader: the check's unreadable records give one warning.
class CLASSIC_READER : public EVENTLOG_READER {
 public:
  explicit CLASSIC_READER(std::unique_ptr<CLASSIC_EVENTLOG_API> api) : api_(std::move(api)) {}
  bool uses_levels() const override { return false; }
  int open(const char*, uint64_t*) override { return SUCCEED; }
  int read(const char* name, uint64_t* lastlogsize, unsigned char skip_old,
           EVENTLOG_RECORD* record) override {
    return process_eventlog(*api_, name, lastlogsize, record, skip_old, &read_error_logged_);
  }
  void close() override {}

 private:
  std::unique_ptr<CLASSIC_EVENTLOG_API> api_;
  bool read_error_logged_ = false;
};

}  // namespace

// Takes over the interface, which must not be null, since read() uses it without a test.
std::unique_ptr<EVENTLOG_READER> make_classic_eventlog_reader(
    std::unique_ptr<CLASSIC_EVENTLOG_API> api) {
  return std::make_unique<CLASSIC_READER>(std::move(api));
}
