// The event log reader of the newer interface: the log opened once per check, a forward query
// over the events after lastlogsize, one event per call with its message formatted through its
// publisher's metadata, over EVT_API.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include "yelvan_agent/eventlog/eventlog_readers.h"
#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

namespace {

// The values rendered of every event, in this order.
constexpr std::array<std::u16string_view, 7> VALUE_PATHS = {
    u"/Event/System/Provider/@Name",
    u"/Event/System/Provider/@EventSourceName",
    u"/Event/System/EventRecordID",
    u"/Event/System/EventID",
    u"/Event/System/Level",
    u"/Event/System/Keywords",
    u"/Event/System/TimeCreated/@SystemTime"};
// Each name is the index of its path in VALUE_PATHS and so of its variant in the render buffer;
// both lists must change together.
enum {
  VALUE_PROVIDER,
  VALUE_SOURCE_NAME,
  VALUE_RECORD_ID,
  VALUE_EVENT_ID,
  VALUE_LEVEL,
  VALUE_KEYWORDS,
  VALUE_TIME_CREATED
};

// Room for the first attempt only; render() grows the buffer when an event needs more.
constexpr size_t FIRST_RENDER_SIZE = 256;
// Keywords are cut down to these two bits, 52 and 53, so a record's keywords are nonzero only when
// one of them is set.
constexpr uint64_t KEYWORDS_AUDIT = (uint64_t{1} << 52) | (uint64_t{1} << 53);
// 100-nanosecond intervals from 1601 to 1970.
constexpr uint64_t EPOCH_DIFFERENCE = 116444736000000000ULL;

// Owns one handle and closes it through the same EVT_API it came from, so that object must outlive
// it. Zero means no handle and is not closed.
class HANDLE_CLOSER {
 public:
  HANDLE_CLOSER(EVT_API& api, EVENTLOG_HANDLE handle = 0) : api_(api), handle_(handle) {}
  ~HANDLE_CLOSER() { reset(); }
  HANDLE_CLOSER(const HANDLE_CLOSER&) = delete;
  HANDLE_CLOSER& operator=(const HANDLE_CLOSER&) = delete;
  EVENTLOG_HANDLE get() const { return handle_; }
  EVENTLOG_HANDLE* out() {
    // The call that receives this pointer overwrites the handle, so one still held has to be
    // closed first.
    reset();
    return &handle_;
  }
  // Gives up ownership: the caller closes the handle from now on.
  EVENTLOG_HANDLE release() { return std::exchange(handle_, 0); }
  void reset(EVENTLOG_HANDLE handle = 0) {
    if (handle_) api_.close(handle_);
    handle_ = handle;
  }

 private:
  EVT_API& api_;
  EVENTLOG_HANDLE handle_;
};

// The rendered values of one event, read from the variants in the render buffer. Texts are taken
// only where their address lies inside the buffer, and end at the buffer's end at the latest.
class RENDERED_VALUES {
 public:
  // Tries with a small buffer and, when the system reports that it is too small, once more with
  // the size it asked for. An event needing 900 bytes fails at 256 and is rendered again into 900.
  // A size above EVENTLOG_MAX_BUFFER is not allocated, and the call fails.
  bool render(EVT_API& api, EVENTLOG_HANDLE context, EVENTLOG_HANDLE event) {
    buffer_.assign(FIRST_RENDER_SIZE, 0);
    uint32_t used = 0, count = 0;
    bool ok = api.render(context, event, buffer_, &used, &count);
    if (!ok && EVENTLOG_ERROR_INSUFFICIENT_BUFFER == api.last_error() && used > buffer_.size() &&
        used <= EVENTLOG_MAX_BUFFER) {
      buffer_.assign(used, 0);
      ok = api.render(context, event, buffer_, &used, &count);
    }
    // Both limits are cut to what the buffer really holds, whatever the call reported. After a
    // failure they are 0, so values of an earlier event cannot be read: type() gives null,
    // number() 0 and text() nothing.
    count_ = ok ? std::min<size_t>(count, buffer_.size() / EVT_VARIANT_SIZE) : 0;
    used_ = ok ? std::min<size_t>(used, buffer_.size()) : 0;
    return ok;
  }
  uint32_t type(size_t index) const {
    if (index >= count_) return EVT_TYPE_NULL;
    uint32_t t;
    // A variant keeps its value in the first bytes and its type at offset 12. It is copied out
    // because the byte buffer holds no objects of these types to point at.
    std::memcpy(&t, buffer_.data() + index * EVT_VARIANT_SIZE + 12, sizeof(t));
    return t;
  }
  uint64_t number(size_t index) const {
    const uint32_t t = type(index);
    // A string variant holds an address here, which must not pass for a number. An absent value
    // reads as 0, so callers cannot tell it from a real 0.
    if (t == EVT_TYPE_NULL || t == EVT_TYPE_STRING) return 0;
    uint64_t v = 0;
    std::memcpy(&v, buffer_.data() + index * EVT_VARIANT_SIZE, sizeof(v));
    switch (t) {
      case EVT_TYPE_BYTE:
        // A narrow value fills only the low bytes of the eight copied, and the rest is not part of
        // it: 0x1122334455667703 as a byte is 3.
        return v & 0xFF;
      case EVT_TYPE_UINT16:
        return v & 0xFFFF;
      default:
        return v;
    }
  }
  std::optional<std::u16string> text(size_t index) const {
    if (type(index) != EVT_TYPE_STRING) return std::nullopt;
    uintptr_t address = 0;
    std::memcpy(&address, buffer_.data() + index * EVT_VARIANT_SIZE, sizeof(address));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(buffer_.data());
    // An address outside the rendered bytes is refused instead of followed.
    if (address < begin || address >= begin + used_) return std::nullopt;
    std::u16string out;
    // Stops at the terminator or where no whole character is left: with 300 bytes used, a text
    // starting at offset 290 gives at most five characters.
    for (size_t at = address - begin; at + 2 <= used_; at += 2) {
      char16_t c;
      std::memcpy(&c, buffer_.data() + at, sizeof(c));
      if (c == u'\0') break;
      out.push_back(c);
    }
    return out;
  }

 private:
  std::vector<unsigned char> buffer_;
  size_t count_ = 0;
  size_t used_ = 0;
};

// Both are asked because a function known only by its ordinal has an empty name.
bool function_missing(const EVT_API& api) {
  return !api.missing_function().empty() || 0 != api.missing_ordinal();
}

void query_warning(EVT_API& api) {
  // Call this straight after the failed query: the error is taken from last_error(), which a later
  // call could replace.
  const uint32_t error = api.last_error();
  yvn_log(LOG_LEVEL_WARNING,
          EVENTLOG_ERROR_CHANNEL_NOT_FOUND == error ? "EvtQuery channel missed:%s"
                                                    : "EvtQuery failed:%s",
          system_error_text(error));
}

// An empty channel is kept apart from the two failures because skip_to_newest takes it as success
// with position 0, and the failures are logged with different texts.
enum FIRST_EVENT { FIRST_EVENT_FOUND, FIRST_EVENT_NONE, FIRST_EVENT_NO_QUERY, FIRST_EVENT_FAILED };

// The first event a query over the channel gives, into *event. On FIRST_EVENT_NO_QUERY (EvtQuery
// failed) and FIRST_EVENT_FAILED (EvtNext failed) the error is in last_error().
FIRST_EVENT first_event(EVT_API& api, const std::u16string& name, const std::u16string* text,
                        EVT_DIRECTION direction, HANDLE_CLOSER* event) {
  // The query is closed on return; the event handed back has its own handle, owned by the caller's
  // closer.
  const HANDLE_CLOSER query(api, api.query(name, text, direction));
  if (!query.get()) return FIRST_EVENT_NO_QUERY;
  if (api.next(query.get(), event->out())) return FIRST_EVENT_FOUND;
  return EVENTLOG_ERROR_NO_MORE_ITEMS == api.last_error() ? FIRST_EVENT_NONE : FIRST_EVENT_FAILED;
}

// Whether any event with an id of at least `id` is in the channel: after a clear, ids start
// again and none is.
bool has_event_from(EVT_API& api, const std::u16string& name, uint64_t id, bool* known) {
  const std::u16string text =
      utf8_to_utf16(yvn_format("Event/System[EventRecordID>=%" PRIu64 "]", id));
  HANDLE_CLOSER event(api);
  const FIRST_EVENT found = first_event(api, name, &text, EVT_OLDEST_FIRST, &event);
  *known = FIRST_EVENT_FOUND == found || FIRST_EVENT_NONE == found;
  return FIRST_EVENT_FOUND == found;
}

// Sets *lastlogsize to the id of the newest event of the channel, 0 when it has none. Ids may
// have gaps, so only that event tells it, not FirstID and the count. FAIL (logged) leaves it.
int skip_to_newest(EVT_API& api, const char* name, const EVENTLOG6_STATE& state,
                   uint64_t* lastlogsize) {
  HANDLE_CLOSER event(api);
  // Asking for the newest event first means that one EvtNext is enough, however long the log is.
  switch (first_event(api, utf8_to_utf16(name), nullptr, EVT_NEWEST_FIRST, &event)) {
    case FIRST_EVENT_NONE:
      *lastlogsize = 0;
      return SUCCEED;
    case FIRST_EVENT_NO_QUERY:
      query_warning(api);
      return FAIL;
    case FIRST_EVENT_FAILED:
      yvn_log(LOG_LEVEL_WARNING, "EvtNext failed: %s, lastlogsize:%" PRIu64,
              system_error_text(api.last_error()), *lastlogsize);
      return FAIL;
    case FIRST_EVENT_FOUND:
      break;
  }
  RENDERED_VALUES values;
  // Needs the render context that yvn_open_eventlog6 left in the state, so the log has to be
  // opened before existing records can be skipped.
  if (!values.render(api, state.render_context, event.get())) {
    yvn_log(LOG_LEVEL_WARNING, "EvtRender failed: %s", system_error_text(api.last_error()));
    return FAIL;
  }
  *lastlogsize = values.number(VALUE_RECORD_ID);
  return SUCCEED;
}

}  // namespace

int yvn_open_eventlog6(EVT_API& api, const std::u16string& name, uint64_t* lastlogsize,
                       EVENTLOG6_STATE* state) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "yvn_open_eventlog6");
  // Reset first, so that the closing log line shows zeros when opening fails before the ids are
  // known.
  state->first_id = 0;
  state->last_id = 0;
  const std::string name8 = utf16_to_utf8(name);
  int ret = FAIL;
  uint64_t count = 0;
  // These handles serve only this function and are closed on every way out; the render context
  // alone is handed on, at the end. The chain below stops at the first step that fails and leaves
  // ret at FAIL.
  HANDLE_CLOSER log(api, api.open_log(name));
  HANDLE_CLOSER context(api), query(api), event(api);
  RENDERED_VALUES values;
  if (!log.get()) {
    yvn_log(LOG_LEVEL_WARNING, "cannot open eventlog '%s':%s", name8.c_str(),
            system_error_text(api.last_error()));
  } else if (!api.log_record_count(log.get(), &count)) {
    yvn_log(LOG_LEVEL_WARNING, "EvtGetLogInfo failed:%s", system_error_text(api.last_error()));
  } else if (context.reset(api.create_render_context(VALUE_PATHS)), !context.get()) {
    yvn_log(LOG_LEVEL_WARNING, "EvtCreateRenderContext failed:%s",
            system_error_text(api.last_error()));
  } else if (query.reset(api.query(name, nullptr, EVT_OLDEST_FIRST)), !query.get()) {
    query_warning(api);
  } else if (!api.next(query.get(), event.out())) {
    const uint32_t error = api.last_error();
    if (EVENTLOG_ERROR_NO_MORE_ITEMS == error) {
      // An empty log; any other failure leaves the log's state unknown.
      yvn_log(LOG_LEVEL_DEBUG, "first EvtNext failed:%s", system_error_text(error));
      // Equal bounds stand for a log without events. Position 0 makes the query that follows start
      // with whatever event is written first.
      state->first_id = 1;
      state->last_id = 1;
      count = 0;
      *lastlogsize = 0;
      ret = SUCCEED;
    } else {
      yvn_log(LOG_LEVEL_WARNING, "EvtNext failed: %s, lastlogsize:%" PRIu64,
              system_error_text(error), *lastlogsize);
    }
  } else if (!values.render(api, context.get(), event.get())) {
    yvn_log(LOG_LEVEL_WARNING, "EvtRender failed:%s", system_error_text(api.last_error()));
  } else {
    // The first event of an unfiltered query, oldest first, gives the lowest id. With first_id 100
    // and 50 events, last_id is 150, one past the last id if there are no gaps.
    state->first_id = values.number(VALUE_RECORD_ID);
    state->last_id = state->first_id + count;
    // Ids may have gaps, so progress past LastID can be real: only when no event reaches it
    // any more was the log cleared.
    bool known = false;
    // After a clear, the log may hold ids 1 to 20, so last_id is 21. A stored position of 500 is
    // past that, and when the query finds no event from 500 on, the position becomes 0 and reading
    // starts at event 1.
    if (*lastlogsize >= state->last_id &&
        !(has_event_from(api, name, *lastlogsize, &known) && known)) {
      *lastlogsize = state->first_id > 0 ? state->first_id - 1 : 0;
      yvn_log(LOG_LEVEL_DEBUG, "lastlogsize is too big. It is set to:%" PRIu64, *lastlogsize);
    }
    ret = SUCCEED;
  }
  // Ownership moves to the state only on success; otherwise the closer frees the context. A
  // context already in the state is overwritten and not closed, so finalize_eventlog6 has to come
  // before another open.
  if (SUCCEED == ret) state->render_context = context.release();
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s FirstID:%" PRIu64 " LastID:%" PRIu64 " numIDs:%" PRIu64,
          "yvn_open_eventlog6", result_code_name(ret), state->first_id, state->last_id, count);
  return ret;
}

int yvn_get_handle_eventlog6(EVT_API& api, const std::u16string& name, uint64_t lastlogsize,
                             EVENTLOG_HANDLE* query) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s(), previous lastlogsize:%" PRIu64, "yvn_get_handle_eventlog6",
          lastlogsize);
  // Strictly greater, because the event named by lastlogsize was already read: after 41 the query
  // starts at 42, or at the next id there is. The system does the filtering, so gaps need no
  // handling here.
  const std::u16string text =
      utf8_to_utf16(yvn_format("Event/System[EventRecordID>%" PRIu64 "]", lastlogsize));
  int ret = SUCCEED;
  if (0 == (*query = api.query(name, &text, EVT_OLDEST_FIRST))) {
    query_warning(api);
    ret = FAIL;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "yvn_get_handle_eventlog6", result_code_name(ret));
  return ret;
}

int initialize_eventlog6(EVT_API& api, const char* name, uint64_t* lastlogsize,
                         EVENTLOG6_STATE* state) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() source:'%s' previous lastlogsize:%" PRIu64,
          "initialize_eventlog6", name ? name : "", *lastlogsize);
  int ret = FAIL;
  // Tested before the name is converted, since a null name has no text to convert.
  if (name == nullptr || *name == '\0') {
    yvn_log(LOG_LEVEL_WARNING, "cannot open eventlog with empty name.");
  } else {
    const std::u16string wname = utf8_to_utf16(name);
    // Opening comes first because it may move *lastlogsize back after a clear, and the query below
    // must start from the corrected position.
    if (SUCCEED != yvn_open_eventlog6(api, wname, lastlogsize, state)) {
      yvn_log(LOG_LEVEL_ERROR, "cannot open eventlog '%s'", name);
    } else if (SUCCEED != yvn_get_handle_eventlog6(api, wname, *lastlogsize, &state->query)) {
      yvn_log(LOG_LEVEL_ERROR, "cannot get eventlog handle '%s'", name);
    } else {
      ret = SUCCEED;
    }
  }
  // Opening may have succeeded before the query failed, so the render context in the state has to
  // be closed here.
  if (SUCCEED != ret) finalize_eventlog6(api, state);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "initialize_eventlog6", result_code_name(ret));
  return ret;
}

// Zeroing the handles makes a second call harmless, which the reader relies on when close() is
// followed by its destructor. The ids are left as they are.
void finalize_eventlog6(EVT_API& api, EVENTLOG6_STATE* state) {
  if (state->query) api.close(state->query);
  if (state->render_context) api.close(state->render_context);
  state->query = 0;
  state->render_context = 0;
}

// The text lives with the event's publisher, so its metadata is opened for each event. No value is
// returned when the publisher cannot be opened or the text cannot be formatted;
// yvn_get_eventlog_message6 then writes a text of its own.
std::optional<std::string> expand_message6(EVT_API& api, std::u16string_view provider,
                                           EVENTLOG_HANDLE event) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "expand_message6");
  std::optional<std::string> message;
  const HANDLE_CLOSER metadata(api, api.open_publisher_metadata(provider));
  if (!metadata.get()) {
    yvn_log(LOG_LEVEL_DEBUG, "provider '%s' could not be opened: %s",
            utf16_to_utf8(provider).c_str(), system_error_text(api.last_error()));
    return std::nullopt;
  }
  uint32_t used = 0;
  // The first call has no buffer and is expected to fail, telling the length in used. That length
  // counts 16-bit characters, not bytes, which is why the limit is divided.
  if (!api.format_message(metadata.get(), event, {}, &used) &&
      EVENTLOG_ERROR_INSUFFICIENT_BUFFER == api.last_error() && used > 0 &&
      used <= EVENTLOG_MAX_BUFFER / sizeof(char16_t)) {
    std::vector<char16_t> buffer(used);
    const bool ok = api.format_message(metadata.get(), event, buffer, &used);
    const uint32_t error = ok ? 0 : api.last_error();
    // These errors mean that some inserts could not be filled in; the rest of the text is in the
    // buffer and is better than none.
    if (ok || error == 0 || error == EVENTLOG_ERROR_UNRESOLVED_VALUE_INSERT ||
        error == EVENTLOG_ERROR_UNRESOLVED_PARAMETER_INSERT ||
        error == EVENTLOG_ERROR_MAX_INSERTS_REACHED) {
      // Formatted as far as it could be; the text ends at its terminator.
      const std::u16string_view text(buffer.data(), buffer.size());
      message = utf16_to_utf8(text.substr(0, std::min(text.find(u'\0'), text.size())));
    } else {
      yvn_log(LOG_LEVEL_DEBUG, "%s() cannot format message: %s", "expand_message6",
              system_error_text(error));
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "expand_message6",
          message ? message->c_str() : "(null)");
  return message;
}

// *record_id comes in as the id the caller expects and goes out as the id the event really has.
// The different failure codes tell process_eventlog6 whether another try makes sense: FAIL may
// concern this event alone, the other two end the reading.
int yvn_get_eventlog_message6(EVT_API& api, const char* name, uint64_t* record_id,
                              EVENTLOG_RECORD* record, const EVENTLOG6_STATE& state) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() lastlogsize:%" PRIu64, "yvn_get_eventlog_message6", *record_id);
  if (!state.query) {
    yvn_log(LOG_LEVEL_DEBUG, "%s() no EvtQuery handle", "yvn_get_eventlog_message6");
    return FAIL;
  }
  HANDLE_CLOSER event(api);
  // Moves the shared query forward even if the steps after it fail, so the next call gets the next
  // event and not this one again.
  if (!api.next(state.query, event.out())) {
    const uint32_t error = api.last_error();
    if (EVENTLOG_ERROR_NO_MORE_ITEMS == error) {
      yvn_log(LOG_LEVEL_DEBUG, "End of %s(): no more events", "yvn_get_eventlog_message6");
      return EVENTLOG6_NO_MORE;
    }
    yvn_log(LOG_LEVEL_WARNING, "EvtNext failed: %s, lastlogsize:%" PRIu64, system_error_text(error),
            *record_id);
    return EVENTLOG6_RESULT_SET_FAILED;
  }
  RENDERED_VALUES values;
  // The context must be the one created from VALUE_PATHS, or the indexes used below would pick
  // other values.
  if (!values.render(api, state.render_context, event.get())) {
    yvn_log(LOG_LEVEL_WARNING, "EvtRender failed: %s", system_error_text(api.last_error()));
    return FAIL;
  }
  // An event without a provider name gets an empty source and is still read.
  const std::u16string provider = values.text(VALUE_PROVIDER).value_or(u"");
  record->source = utf16_to_utf8(provider);
  if (const auto source_name = values.text(VALUE_SOURCE_NAME)) {
    record->source_name = utf16_to_utf8(*source_name);
  }
  record->keywords = values.number(VALUE_KEYWORDS) & KEYWORDS_AUDIT;
  record->severity = static_cast<unsigned short>(values.number(VALUE_LEVEL));
  // Dividing by 10000000 turns 100-nanosecond steps into seconds: 116444736010000000 is 10000000
  // past the start of 1970 and gives 1.
  const uint64_t file_time = values.number(VALUE_TIME_CREATED);
  record->timestamp =
      static_cast<unsigned long>(static_cast<int32_t>((file_time - EPOCH_DIFFERENCE) / 10000000U));
  record->eventid = static_cast<unsigned long>(values.number(VALUE_EVENT_ID) & 0xFFFF);
  record->message = expand_message6(api, provider, event.get());
  // Comes before the substitute text below; otherwise a function the system lacks would look like
  // an event without a description, and the reader could not report it.
  if (function_missing(api)) return FAIL;

  const uint64_t real_id = values.number(VALUE_RECORD_ID);
  // Ids may skip: when 43 was expected and the event is 47, the caller gets 47 and carries on from
  // there.
  if (real_id != *record_id) {
    yvn_log(LOG_LEVEL_DEBUG,
            "%s() Overwriting expected EventRecordID:%" PRIu64
            " with the real EventRecordID:%" PRIu64 " in eventlog '%s'",
            "yvn_get_eventlog_message6", *record_id, real_id, name);
    *record_id = real_id;
  }
  // Keeps an event that was read from having no message, since an absent message means that there
  // is no newer record.
  if (!record->message) {
    record->message = yvn_format(
        "The description for Event ID:%lu in Source:'%s' cannot be found. Either the component "
        "that raises this event is not installed on your local computer or the installation is "
        "corrupted. You can install or repair the component on the local computer. If the event "
        "originated on another computer, the display information had to be saved with the event.",
        record->eventid, record->source.c_str());
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "yvn_get_eventlog_message6",
          result_code_name(SUCCEED));
  return SUCCEED;
}

int process_eventlog6(EVT_API& api, const char* name, uint64_t* lastlogsize,
                      EVENTLOG_RECORD* record, EVENTLOG6_STATE* state, unsigned char skip_old) {
  *record = EVENTLOG_RECORD{};
  yvn_log(LOG_LEVEL_DEBUG,
          "In %s() source: '%s' previous lastlogsize: %" PRIu64 ", FirstID: %" PRIu64
          ", LastID: %" PRIu64,
          "process_eventlog6", name, *lastlogsize, state->first_id, state->last_id);
  // Only the position moves. The record stays without a message, which tells the caller that there
  // is nothing to report.
  if (1 == skip_old) {
    if (SUCCEED != skip_to_newest(api, name, *state, lastlogsize)) {
      yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "process_eventlog6", result_code_name(FAIL));
      return FAIL;
    }
    yvn_log(LOG_LEVEL_DEBUG, "skipping existing data: lastlogsize:%" PRIu64, *lastlogsize);
    return SUCCEED;
  }
  // Ids may have gaps, so LastID says nothing about where they end: the query does ("no more
  // items").
  uint64_t id = *lastlogsize >= state->first_id ? *lastlogsize + 1 : state->first_id;
  int ret = FAIL;
  // With lastlogsize 41 and first_id 10 the expected id is 42; with lastlogsize 5 it is 10. The
  // body runs at least once, so an event whose id lies past last_id is still read.
  do {
    // Fresh for each try: a failed one may have filled in the source and times, and these must not
    // reach *record, which stays empty until a whole event is read.
    EVENTLOG_RECORD next;
    const int rc = yvn_get_eventlog_message6(api, name, &id, &next, *state);
    if (SUCCEED == rc) {
      *record = std::move(next);
      *lastlogsize = id;
      ret = SUCCEED;
      break;
    }
    // A function the system lacks fails every further try in the same way.
    if (function_missing(api)) break;
    // A result set that failed (the service went away, say) fails every further EvtNext: the
    // check ends with what it has read, and the next one queries again from there.
    if (EVENTLOG6_NO_MORE == rc || EVENTLOG6_RESULT_SET_FAILED == rc) {
      // *record still has no message here, so the caller sees the end of the records and not an
      // error, and *lastlogsize stays at the last event delivered.
      ret = SUCCEED;
      break;
    }
    // Only this event could not be rendered; the query goes on with the next one.
  } while (++id < state->last_id);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "process_eventlog6", result_code_name(ret));
  return ret;
}

namespace {

// Joins the functions above to the reader interface. The state carries the query and render
// context from open() to the reads and on to close(), so a read before open() has no query to work
// with, and a second open() needs a close() in between.
class EVENTLOG6_READER : public EVENTLOG_READER {
 public:
  // Takes over the API object, which must not be null: every call here dereferences it.
  explicit EVENTLOG6_READER(std::unique_ptr<EVT_API> api) : api_(std::move(api)) {}
  // Runs before the members are destroyed, so the handles are closed while the API object they
  // need still exists.
  ~EVENTLOG6_READER() override { close(); }
  bool uses_levels() const override { return true; }
  int open(const char* name, uint64_t* lastlogsize) override {
    return checked(initialize_eventlog6(*api_, name, lastlogsize, &state_));
  }
  int read(const char* name, uint64_t* lastlogsize, unsigned char skip_old,
           EVENTLOG_RECORD* record) override {
    return checked(process_eventlog6(*api_, name, lastlogsize, record, &state_, skip_old));
  }
  void close() override { finalize_eventlog6(*api_, &state_); }
  std::string missing_function() const override { return api_->missing_function(); }
  int missing_ordinal() const override { return api_->missing_ordinal(); }
  std::string missing_library() const override { return api_->missing_library(); }

 private:
  // Only a failed call is turned into the missing-function code; a call that succeeded is passed
  // on even if some function was found missing. The caller can then ask for the function and
  // library through the methods above.
  int checked(int rc) const {
    if (SUCCEED != rc && function_missing(*api_)) {
      return EVENTLOG_MISSING_FUNCTION;
    }
    return rc;
  }
  std::unique_ptr<EVT_API> api_;
  EVENTLOG6_STATE state_;
};

}  // namespace

// The reader returned owns `api` and destroys it together with itself.
std::unique_ptr<EVENTLOG_READER> make_eventlog6_reader(std::unique_ptr<EVT_API> api) {
  return std::make_unique<EVENTLOG6_READER>(std::move(api));
}
