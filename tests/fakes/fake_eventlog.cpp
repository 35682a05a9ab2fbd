// The in-memory event log system and its two interfaces.
#include "fakes/fake_eventlog.h"

#include <algorithm>
#include <cstring>

namespace {

// Callers' paths must start with this prefix exactly, case included; what follows it is the lookup
// key, so a path ending in "EventLog\Application" asks for the log "Application".
constexpr std::string_view EVENTLOG_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
// The trailing underscore keeps the name apart from the ERROR_FILE_NOT_FOUND macro of the Windows
// headers.
constexpr uint32_t ERROR_FILE_NOT_FOUND_ = 2;
constexpr uint32_t ERROR_PUBLISHER_NOT_FOUND = 15002;

// Overwrites bytes that already exist and does not grow the vector, so at + 4 must not exceed
// b.size(). The value goes in with the host's byte order.
void put_u32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, sizeof(v));
}
void put_u16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, sizeof(v));
}
// Appends little-endian UTF-16 with a two-byte terminator: "ab" adds 61 00 62 00 00 00, and an
// empty text still adds two zero bytes.
void append_text(std::vector<unsigned char>& b, const std::string& text) {
  for (char16_t c : utf8_to_utf16(text)) {
    b.push_back(static_cast<unsigned char>(c & 0xFF));
    b.push_back(static_cast<unsigned char>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

// Formats a message text the way the system does: "%1".."%99" take the arguments, "%%" is "%".
// *past is set when an insert has no argument.
std::string format_text(const std::string& text, const std::vector<std::string>& arguments,
                        bool* past) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // A '%' that ends the text has nothing to introduce, so it is copied like an ordinary
    // character.
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    size_t end = i + 1;
    size_t n = 0;
    // Takes at most two digits: in "%123" the insert is %12 and the "3" stays as text.
    while (end < text.size() && end < i + 3 && text[end] >= '0' && text[end] <= '9') {
      n = n * 10 + static_cast<size_t>(text[end] - '0');
      end++;
    }
    // No digit follows, as in "%n": only the '%' is copied here, and the next pass copies the
    // letter.
    if (end == i + 1) {
      out += text[i];
      continue;
    }
    // Inserts count from 1, so "%0" is out of range as well as any number above the argument
    // count. Such an insert stays in the text as written. The flag is only raised, not cleared, so
    // the caller must start it at false.
    if (n == 0 || n > arguments.size()) {
      *past = true;
      out += text.substr(i, end - i);
    } else {
      out += arguments[n - 1];
    }
    // The loop's own i++ then lands on the first character after the insert.
    i = end - 1;
  }
  return out;
}

// Gives out handle numbers and keeps the count of open ones in the shared system. Each interface
// object has its own numbering, so two of them can give out the same number, but both move the one
// open_handles count. Numbers start at 0x1001, which keeps them apart from the 0 that the open
// calls return on failure.
class HANDLES {
 public:
  explicit HANDLES(FAKE_EVENTLOGS& system) : system_(system) {}
  EVENTLOG_HANDLE open() {
    system_.open_handles++;
    return ++last_;
  }
  void close() { system_.open_handles--; }

 private:
  FAKE_EVENTLOGS& system_;
  EVENTLOG_HANDLE last_ = 0x1000;
};

// The older interface over the shared system: registry lookups, log reading and message files. Its
// handles map to pointers into the system's own maps, so the system must outlive this object and
// an open log or file must not be removed from it. The reading and formatting calls look handles
// up with at(), which throws for one that is not open.
class FAKE_CLASSIC_API : public CLASSIC_EVENTLOG_API {
 public:
  explicit FAKE_CLASSIC_API(FAKE_EVENTLOGS& s) : s_(s), handles_(s) {}

  bool registry_key_exists(std::u16string_view path) override {
    s_.calls["RegOpenKeyExW"]++;
    const std::string p = utf16_to_utf8(path);
    if (p.starts_with(EVENTLOG_KEY)) {
      const auto log = s_.logs.find(p.substr(EVENTLOG_KEY.size()));
      // A log can exist and still lack its registry key: with registered unset this falls through
      // to error 2, though open_log would find it.
      if (log != s_.logs.end() && log->second.registered) return true;
    }
    error_ = ERROR_FILE_NOT_FOUND_;
    return false;
  }
  // Finds the source by the whole path after the prefix. Unlike the other lookups here, a miss
  // returns nullopt and leaves error_ as it was.
  std::optional<std::u16string> registry_string(std::u16string_view path,
                                                std::u16string_view value) override {
    s_.calls["RegQueryValueExW"]++;
    const std::string p = utf16_to_utf8(path);
    if (!p.starts_with(EVENTLOG_KEY)) return std::nullopt;
    const auto source = s_.sources.find(p.substr(EVENTLOG_KEY.size()));
    if (source == s_.sources.end()) return std::nullopt;
    const std::optional<std::string>& v = value == u"EventMessageFile"
                                              ? source->second.event_message_file
                                              : source->second.parameter_message_file;
    // The choice above takes the parameter file for every name but "EventMessageFile", so this
    // test is what turns other value names away.
    if (value != u"EventMessageFile" && value != u"ParameterMessageFile") return std::nullopt;
    if (!v) return std::nullopt;
    return utf8_to_utf16(*v);
  }
  EVENTLOG_HANDLE open_log(std::u16string_view name) override {
    s_.calls["OpenEventLogW"]++;
    const auto log = s_.logs.find(utf16_to_utf8(name));
    if (log == s_.logs.end()) {
      error_ = ERROR_FILE_NOT_FOUND_;
      return 0;
    }
    const EVENTLOG_HANDLE h = handles_.open();
    // Points at the live log, not at a snapshot: records added after the open show up in later
    // counts and reads.
    open_logs_[h] = &log->second;
    return h;
  }
  bool number_of_records(EVENTLOG_HANDLE log, uint32_t* count) override {
    *count = static_cast<uint32_t>(open_logs_.at(log)->records.size());
    return true;
  }
  // The oldest record's number; 0 for an empty log.
  bool oldest_record(EVENTLOG_HANDLE log, uint32_t* number) override {
    const FAKE_LOG& l = *open_logs_.at(log);
    *number = l.records.empty() ? 0 : classic_number(l.records.front());
    return true;
  }
  // Seek-read forwards: as many whole records as fit, from the one numbered `number` on; when not
  // even that one fits, error 122 with the size it needs. A number the log does not hold gives
  // error 87.
  bool read_records(EVENTLOG_HANDLE log, uint32_t number, std::span<unsigned char> buffer,
                    uint32_t* read, uint32_t* needed) override {
    s_.calls["ReadEventLogW"]++;
    *read = 0;
    *needed = 0;
    // Planned errors come before the lookup, so they also apply to a number the log does not hold.
    if (const auto e = s_.read_errors.find(number); e != s_.read_errors.end()) {
      error_ = e->second;
      return false;
    }
    const std::vector<FAKE_RECORD>& records = open_logs_.at(log)->records;
    const size_t first = find(records, number);
    if (first == records.size()) {
      error_ = EVENTLOG_ERROR_INVALID_PARAMETER;
      return false;
    }
    size_t used = 0;
    for (size_t i = first; i < records.size(); i++) {
      // A record with raw bytes is served exactly as given, which lets a test supply a layout that
      // classic_record_bytes would not build.
      const std::vector<unsigned char> bytes =
          records[i].raw ? *records[i].raw : classic_record_bytes(records[i]);
      // used never exceeds buffer.size(), so the subtraction cannot wrap. With two records of 100
      // bytes, a buffer of 150 gets the first and reports 100 read; a buffer of 50 gets none and
      // reports 100 needed.
      if (bytes.size() > buffer.size() - used) {
        if (i == first) {
          *needed = static_cast<uint32_t>(bytes.size());
          error_ = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
          return false;
        }
        break;
      }
      std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<ptrdiff_t>(used));
      used += bytes.size();
    }
    *read = static_cast<uint32_t>(used);
    return true;
  }
  void close_log(EVENTLOG_HANDLE log) override {
    open_logs_.erase(log);
    handles_.close();
  }
  // Returns the length in UTF-16 units with the terminator, whether or not the text fitted; a
  // buffer that is too small is left untouched. With A set to "C:\w", "%A%\x" becomes "C:\w\x" and
  // the result is 7.
  uint32_t expand_environment(std::u16string_view text, std::span<char16_t> buffer) override {
    std::string t = utf16_to_utf8(text), out;
    for (size_t i = 0; i < t.size(); i++) {
      // Looks for the closing '%'. If the name between is unknown, only the opening '%' is copied
      // and the scan goes on, so the closing one may open the next name: in "%X%A%" with only A
      // known, "%X" stays and "%A%" is expanded.
      const size_t end = t[i] == '%' ? t.find('%', i + 1) : std::string::npos;
      const auto v = end == std::string::npos ? s_.environment.end()
                                              : s_.environment.find(t.substr(i + 1, end - i - 1));
      if (v != s_.environment.end()) {
        out += v->second;
        i = end;
      } else {
        out += t[i];
      }
    }
    const std::u16string wide = utf8_to_utf16(out);
    if (wide.size() + 1 <= buffer.size()) {
      std::copy(wide.begin(), wide.end(), buffer.begin());
      buffer[wide.size()] = u'\0';
    }
    return static_cast<uint32_t>(wide.size() + 1);
  }
  EVENTLOG_HANDLE load_message_file(std::u16string_view path) override {
    s_.calls["LoadLibraryExW"]++;
    const auto f = s_.files.find(utf16_to_utf8(path));
    if (f == s_.files.end()) {
      error_ = ERROR_FILE_NOT_FOUND_;
      return 0;
    }
    const EVENTLOG_HANDLE h = handles_.open();
    modules_[h] = &f->second;
    return h;
  }
  // An insert without an argument does not fail the call here, it is only counted; FAKE_EVT_API
  // reports it as an error instead. The text gets a space and a line break at its end, so the
  // caller must expect trailing white space.
  bool format_message(EVENTLOG_HANDLE module, uint32_t message_id,
                      const std::vector<std::u16string>& arguments, std::u16string* text) override {
    // Counted before the lookup, so calls for an unknown message id are included. FAKE_EVT_API
    // adds to the same counter.
    s_.format_calls++;
    const FAKE_MESSAGE_FILE& f = *modules_.at(module);
    const auto m = f.messages.find(message_id);
    if (m == f.messages.end()) {
      error_ = 317;  // the message id is not in the module
      return false;
    }
    std::vector<std::string> args;
    for (const std::u16string& a : arguments) args.push_back(utf16_to_utf8(a));
    bool past = false;
    *text = utf8_to_utf16(format_text(m->second, args, &past) + " \r\n");
    if (past) s_.inserts_past_arguments++;
    return true;
  }
  void free_module(EVENTLOG_HANDLE module) override {
    modules_.erase(module);
    handles_.close();
  }
  uint32_t last_error() override { return error_; }

 private:
  // Classic record numbers are the low 32 bits of the id: 4294967301 becomes 5.
  static uint32_t classic_number(const FAKE_RECORD& r) { return static_cast<uint32_t>(r.id); }
  // The index of the record numbered `number`, or records.size(). Numbers follow each other, so
  // its place is known from the oldest one's; a log written with gaps is searched.
  static size_t find(const std::vector<FAKE_RECORD>& records, uint32_t number) {
    if (records.empty()) return 0;
    // The subtraction wraps at 32 bits on purpose of the arithmetic: with the oldest record at
    // 4294967295, number 1 gives index 2, after 4294967295 and 0. A number below the oldest wraps
    // to a large index, which the bounds test rejects.
    const size_t at = static_cast<uint32_t>(number - classic_number(records.front()));
    if (at < records.size() && classic_number(records[at]) == number) return at;
    for (size_t i = 0; i < records.size(); i++) {
      if (classic_number(records[i]) == number) return i;
    }
    return records.size();
  }

  FAKE_EVENTLOGS& s_;
  HANDLES handles_;
  std::map<EVENTLOG_HANDLE, const FAKE_LOG*> open_logs_;
  std::map<EVENTLOG_HANDLE, const FAKE_MESSAGE_FILE*> modules_;
  uint32_t error_ = 0;
};

// Newer interface: what a handle stands for.
struct FAKE_OBJECT {
  enum KIND { LOG, CONTEXT, QUERY, EVENT, METADATA };
  explicit FAKE_OBJECT(KIND k) : kind(k) {}
  KIND kind;
  // These point into the log's record vector. Adding a record to that log may move its storage, so
  // do not add to it while a query or one of its events is in use.
  std::vector<const FAKE_RECORD*> events;  // a query's events, in order
  size_t next = 0;
  uint32_t failed = 0;  // a query whose result set failed: the error of every EvtNext
  const FAKE_RECORD* event = nullptr;
  std::string provider;  // metadata: its publisher
  std::string log;       // log: its name
};

// The newer interface over the same system. Each handle owns a FAKE_OBJECT in objects_, while the
// records it refers to stay in the system. A query hands out event handles one at a time, and
// render and format_message work on those. Methods that call missing() do so first, so a function
// a test declares absent fails before it has any other effect.
class FAKE_EVT_API : public EVT_API {
 public:
  explicit FAKE_EVT_API(FAKE_EVENTLOGS& s) : s_(s), handles_(s) {}

  EVENTLOG_HANDLE open_log(std::u16string_view channel) override {
    if (missing("EvtOpenLog")) return 0;
    const std::string name = utf16_to_utf8(channel);
    if (!s_.logs.count(name)) {
      error_ = EVENTLOG_ERROR_CHANNEL_NOT_FOUND;
      return 0;
    }
    FAKE_OBJECT log(FAKE_OBJECT::LOG);
    log.log = name;
    return make(std::move(log));
  }
  bool log_record_count(EVENTLOG_HANDLE log, uint64_t* count) override {
    if (missing("EvtGetLogInfo")) return false;
    if (s_.record_count_fails) {
      error_ = 5;
      return false;
    }
    *count = s_.logs.at(objects_.at(log).log).records.size();
    return true;
  }
  EVENTLOG_HANDLE create_render_context(std::span<const std::u16string_view> paths) override {
    if (missing("EvtCreateRenderContext")) return 0;
    // Seven is the number of values render writes. Only the count is checked; the paths themselves
    // are not read.
    if (paths.size() != 7) {
      error_ = EVENTLOG_ERROR_INVALID_PARAMETER;
      return 0;
    }
    return make(FAKE_OBJECT(FAKE_OBJECT::CONTEXT));
  }
  EVENTLOG_HANDLE query(std::u16string_view channel, const std::u16string* query_text,
                        EVT_DIRECTION direction) override {
    if (missing("EvtQuery")) return 0;
    const std::string name = utf16_to_utf8(channel);
    const std::string text = query_text ? utf16_to_utf8(*query_text) : "";
    // Noted before the log and the text are checked, so failed queries are listed too. A
    // newest-first query for everything is listed as "reverse:".
    s_.queries.push_back((direction == EVT_NEWEST_FIRST ? "reverse:" : "") + text);
    const auto log = s_.logs.find(name);
    if (log == s_.logs.end()) {
      error_ = EVENTLOG_ERROR_CHANNEL_NOT_FOUND;
      return 0;
    }
    uint64_t above = 0;
    bool inclusive = false;
    if (!text.empty()) {
      const std::string gt = "Event/System[EventRecordID>";
      if (!text.starts_with(gt) || !text.ends_with("]")) {
        error_ = 15001;  // bad query
        return 0;
      }
      // Cuts out what lies between the prefix and the "]": "Event/System[EventRecordID>=42]"
      // leaves "=42", which then becomes inclusive with 42.
      std::string number = text.substr(gt.size(), text.size() - gt.size() - 1);
      if (number.starts_with("=")) {
        inclusive = true;
        number.erase(0, 1);
      }
      above = std::stoull(number);
    }
    FAKE_OBJECT q(FAKE_OBJECT::QUERY);
    for (const FAKE_RECORD& r : log->second.records) {
      // The test for empty text is needed: above is then 0, and the comparison alone would drop a
      // record whose id is 0.
      if (text.empty() || r.id > above || (inclusive && r.id == above)) q.events.push_back(&r);
    }
    if (direction == EVT_NEWEST_FIRST) std::reverse(q.events.begin(), q.events.end());
    // A nonzero first_next_error makes the result set fail from its very first next call, even
    // when the query matched nothing.
    q.failed = s_.first_next_error;
    return make(std::move(q));
  }
  // Events in the query's order until none is left (error 259). A result set that failed fails
  // every later call with the same error; it does not go on with the events after.
  bool next(EVENTLOG_HANDLE query, EVENTLOG_HANDLE* event) override {
    if (missing("EvtNext")) return false;
    s_.calls["EvtNext"]++;
    FAKE_OBJECT& q = objects_.at(query);
    // Looks at the event about to be handed out. Once failed is set this is skipped, so the first
    // error stays and the position does not move.
    if (!q.failed && q.next < q.events.size()) {
      if (const auto e = s_.result_set_errors.find(q.events[q.next]->id);
          e != s_.result_set_errors.end()) {
        q.failed = e->second;
      }
    }
    if (q.failed) {
      error_ = q.failed;
      return false;
    }
    if (q.next >= q.events.size()) {
      error_ = EVENTLOG_ERROR_NO_MORE_ITEMS;
      return false;
    }
    FAKE_OBJECT e(FAKE_OBJECT::EVENT);
    e.event = q.events[q.next++];
    *event = make(std::move(e));
    return true;
  }
  // Lays out seven fixed-size variants followed by the strings they point to. The context handle
  // is not looked at. used and count are set before the size check, so a caller can try with an
  // empty buffer, allocate and call again.
  bool render(EVENTLOG_HANDLE, EVENTLOG_HANDLE event, std::span<unsigned char> buffer,
              uint32_t* used, uint32_t* count) override {
    if (missing("EvtRender")) return false;
    s_.calls["EvtRender"]++;
    const FAKE_RECORD& r = *objects_.at(event).event;
    if (const auto e = s_.render_errors.find(r.id); e != s_.render_errors.end()) {
      error_ = e->second;
      return false;
    }
    const std::u16string provider = utf8_to_utf16(r.source);
    const std::optional<std::u16string> source_name =
        r.event_source_name ? std::optional(utf8_to_utf16(*r.event_source_name)) : std::nullopt;
    const size_t texts = 7 * EVT_VARIANT_SIZE;
    // Sizes are in bytes and include each terminator: a provider "App" takes (3 + 1) * 2 = 8.
    size_t size = texts + (provider.size() + 1) * 2;
    if (source_name) size += (source_name->size() + 1) * 2;
    *count = 7;
    *used = static_cast<uint32_t>(size);
    if (size > buffer.size()) {
      error_ = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    size_t at = texts;
    // The value sits at the start of a variant and the type at offset 12; the four bytes between
    // them stay zero from the fill above.
    const auto variant = [&](size_t i, uint64_t value, uint32_t type) {
      std::memcpy(buffer.data() + i * EVT_VARIANT_SIZE, &value, sizeof(value));
      std::memcpy(buffer.data() + i * EVT_VARIANT_SIZE + 12, &type, sizeof(type));
    };
    const auto text = [&](size_t i, const std::u16string& t) {
      // The variant holds an absolute address inside the caller's buffer, so the buffer must not
      // move or be freed while the strings are read.
      variant(i, reinterpret_cast<uintptr_t>(buffer.data() + at), EVT_TYPE_STRING);
      std::memcpy(buffer.data() + at, t.c_str(), (t.size() + 1) * 2);
      at += (t.size() + 1) * 2;
    };
    text(0, provider);
    if (source_name) {
      text(1, *source_name);
    } else {
      variant(1, 0, EVT_TYPE_NULL);
    }
    variant(2, r.id, EVT_TYPE_UINT64);
    // Only the low 16 bits fit the variant, so 0x40000001 is rendered as 1. format_message masks
    // the id the same way for its lookup.
    variant(3, r.event_id & 0xFFFF, EVT_TYPE_UINT16);
    variant(4, r.severity & 0xFF, EVT_TYPE_BYTE);
    variant(5, r.keywords, EVT_TYPE_HEXINT64);
    // Turns Unix seconds into 100-nanosecond steps since 1601. The widening to 64 bits must come
    // before the multiplication, which would overflow 32 bits. A time of 1 gives
    // 116444736010000000.
    variant(6, uint64_t{r.time} * 10000000U + 116444736000000000ULL, EVT_TYPE_FILETIME);
    return true;
  }
  EVENTLOG_HANDLE open_publisher_metadata(std::u16string_view provider) override {
    if (missing("EvtOpenPublisherMetadata")) return 0;
    const std::string name = utf16_to_utf8(provider);
    if (!s_.publishers.count(name)) {
      error_ = ERROR_PUBLISHER_NOT_FOUND;
      return 0;
    }
    FAKE_OBJECT m(FAKE_OBJECT::METADATA);
    m.provider = name;
    return make(std::move(m));
  }
  bool format_message(EVENTLOG_HANDLE metadata, EVENTLOG_HANDLE event, std::span<char16_t> buffer,
                      uint32_t* used) override {
    if (missing("EvtFormatMessage")) return false;
    s_.format_calls++;
    const std::map<uint32_t, std::string>& messages =
        s_.publishers.at(objects_.at(metadata).provider);
    const FAKE_RECORD& r = *objects_.at(event).event;
    const auto m = messages.find(r.event_id & 0xFFFF);
    if (m == messages.end()) {
      error_ = 15027;  // the message is not in the publisher's resources
      return false;
    }
    bool past = false;
    const std::u16string text = utf8_to_utf16(format_text(m->second, r.strings, &past));
    *used = static_cast<uint32_t>(text.size() + 1);
    if (buffer.size() < text.size() + 1) {
      error_ = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
      return false;
    }
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = u'\0';
    // Checked only after the text is in the buffer: the call returns false, yet the caller can
    // still use the text, with the unresolved inserts left in it.
    if (past) {
      error_ = EVENTLOG_ERROR_UNRESOLVED_VALUE_INSERT;
      return false;
    }
    return true;
  }
  void close(EVENTLOG_HANDLE handle) override {
    // Counts down only for a handle that was really open, so closing 0 or the same handle twice
    // leaves open_handles right.
    if (objects_.erase(handle)) handles_.close();
  }
  uint32_t last_error() override { return error_; }
  std::string missing_function() const override { return missing_; }
  std::string missing_library() const override { return missing_.empty() ? "" : "wevtapi.dll"; }

 private:
  // Remembers the first absent function that was called and keeps it through later ones. Until
  // such a call happens, missing_function and missing_library both return an empty string.
  bool missing(const char* function) {
    if (!s_.missing_functions.count(function)) return false;
    if (missing_.empty()) missing_ = function;
    error_ = EVENTLOG_ERROR_PROC_NOT_FOUND;
    return true;
  }
  EVENTLOG_HANDLE make(FAKE_OBJECT object) {
    const EVENTLOG_HANDLE h = handles_.open();
    objects_.emplace(h, std::move(object));
    return h;
  }
  FAKE_EVENTLOGS& s_;
  HANDLES handles_;
  std::map<EVENTLOG_HANDLE, FAKE_OBJECT> objects_;
  uint32_t error_ = 0;
  std::string missing_;
};

}  // namespace

// Creates the log if it is not there yet. An id of 0 asks for the next number: 1 in an empty log,
// 42 after a last id of 41. Other ids are taken as given, so gaps are possible. The returned
// reference holds until the next record is added to the same log.
FAKE_RECORD& FAKE_EVENTLOGS::add(const std::string& log, FAKE_RECORD record) {
  std::vector<FAKE_RECORD>& records = logs[log].records;
  if (record.id == 0) record.id = records.empty() ? 1 : records.back().id + 1;
  records.push_back(std::move(record));
  return records.back();
}

// The returned object keeps a reference to this system, so it must not be used after the system is
// gone.
std::unique_ptr<CLASSIC_EVENTLOG_API> FAKE_EVENTLOGS::classic_api() {
  return std::make_unique<FAKE_CLASSIC_API>(*this);
}

std::unique_ptr<EVT_API> FAKE_EVENTLOGS::evt_api() { return std::make_unique<FAKE_EVT_API>(*this); }

// Builds an EVENTLOGRECORD: a 56-byte header, source and computer name, the strings, and the total
// length repeated at the end. Header fields not set here stay zero. For source "App" without
// strings, 56 + 8 + 18 = 82 is padded to 84, and the closing length makes 88.
std::vector<unsigned char> classic_record_bytes(const FAKE_RECORD& r) {
  std::vector<unsigned char> b(56, 0);
  put_u32(b, 8, static_cast<uint32_t>(r.id));
  put_u32(b, 12, r.time);
  put_u32(b, 16, r.time);
  put_u32(b, 20, r.event_id);
  put_u16(b, 24, r.severity);
  put_u16(b, 26, static_cast<uint16_t>(r.strings.size()));
  append_text(b, r.source);
  append_text(b, "FAKEHOST");
  while (b.size() % 4) b.push_back(0);
  // Must run before the strings are appended, since the size at this point is the offset where
  // they start.
  put_u32(b, 36, static_cast<uint32_t>(b.size()));
  for (const std::string& s : r.strings) append_text(b, s);
  while (b.size() % 4) b.push_back(0);
  // Room for the closing length is added first, so that both copies of the length count it.
  b.resize(b.size() + 4);
  put_u32(b, 0, static_cast<uint32_t>(b.size()));
  put_u32(b, b.size() - 4, static_cast<uint32_t>(b.size()));
  return b;
}
