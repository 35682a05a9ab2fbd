// The value buffer of the calling active-checks thread (active_state.h) and the "agent data"
// upload.
#include "yelvan_agent/active/active_buffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>

#include "yelvan_agent/active/active_net.h"
#include "yelvan_agent/active/active_state.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/diskbuf/disk_buffer_format.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnjson/json.h"
#include "yvnlog/log.h"

namespace {

std::atomic<ACTIVE_CLOCK> active_clock{nullptr};
std::atomic<ACTIVE_STEADY_CLOCK> active_steady_clock{nullptr};
std::atomic<DBUF_FILE_SYSTEM*> disk_buffer_files{nullptr};

// Connecting for an upload may take one Timeout per value held, up to this many seconds.
constexpr int MAX_UPLOAD_TIMEOUT = 60;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The slot to free in a full buffer: for a value that is not persistent the oldest value of the
// same host and key, else (and always for a persistent value) the oldest value that is not
// persistent. Persistent values are never chosen: they carry reading progress. -1 when there is
// none, which the persistent cap rules out.
int slot_to_drop(const VALUE_BUFFER& b, const char* host, const char* key,
                 unsigned char persistent) {
  // Slots are kept oldest first, so the first match is the oldest. With keys a, b, a of one host
  // and none persistent, a new b takes index 1, while a new c matches nothing and falls through to
  // index 0.
  if (0 == persistent) {
    for (int i = 0; i < b.count; i++) {
      const BUFFERED_VALUE& v = b.values[static_cast<size_t>(i)];
      if (0 == v.persistent && v.host == host && v.key == key) return i;
    }
  }
  for (int i = 0; i < b.count; i++) {
    if (0 == b.values[static_cast<size_t>(i)].persistent) return i;
  }
  return -1;
}

void add_int(JSON_BUILDER& j, const char* name, int64_t value) {
  // The longest int64_t text has 20 characters including the sign, so 24 bytes hold it with its
  // terminator.
  char text[24];
  snprintf(text, sizeof(text), "%" PRId64, value);
  json_builder_add_string(j, name, text, JSON_TYPE_INT);
}

}  // namespace

void set_active_clock(ACTIVE_CLOCK clock) { active_clock = clock; }

void active_timestamp(YVN_TIMESPEC* now) {
  // Loaded once, so the null test and the call see the same pointer even if the clock is replaced
  // in between.
  const ACTIVE_CLOCK clock = active_clock.load();
  if (clock != nullptr) {
    clock(now);
  } else {
    get_timestamp(now);
  }
}

void set_active_steady_clock(ACTIVE_STEADY_CLOCK clock) { active_steady_clock = clock; }

int active_steady_now() {
  const ACTIVE_STEADY_CLOCK clock = active_steady_clock.load();
  if (clock != nullptr) return clock();
  // The epoch of this clock is arbitrary, so only differences between two readings mean anything.
  // Don't compare the result with active_time_now.
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

VALUE_BUFFER& value_buffer() { return active_state().buffer; }

void init_value_buffer() {
  VALUE_BUFFER& buffer = value_buffer();
  if (buffer.allocated) return;
  // The lower bound of 2 keeps size / 2 at 1 or more: at least one persistent value fits, and at
  // least one slot is left for values that may be dropped.
  const int size = std::clamp(agent_config.buffer_size, 2, 65535);
  yvn_log(LOG_LEVEL_DEBUG, "buffer: first allocation for %d elements", size);
  buffer.values.assign(static_cast<size_t>(size), BUFFERED_VALUE{});
  buffer.count = 0;
  buffer.pcount = 0;
  // Starting the period here makes the first timed upload wait a full BufferSend instead of being
  // due at once.
  buffer.lastsent = active_steady_now();
  buffer.first_error = 0;
  buffer.allocated = true;
}

// Values still held are discarded without an upload. The allocated flag is reset too, so the next
// init_value_buffer allocates again.
void free_value_buffer() { value_buffer() = VALUE_BUFFER{}; }

std::string build_agent_data(std::span<const BUFFERED_VALUE> values, const YVN_TIMESPEC& now) {
  JSON_BUILDER j;
  // About 200 bytes per value; a guess that spares most regrowth.
  json_builder_init(j, 64 + values.size() * 200);
  json_builder_add_string(j, "request", "agent data", JSON_TYPE_STRING);
  json_builder_add_array(j, "data");
  for (const BUFFERED_VALUE& v : values) {
    json_builder_add_object(j, nullptr);
    json_builder_add_string(j, "host", v.host.c_str(), JSON_TYPE_STRING);
    json_builder_add_string(j, "key", v.key.c_str(), JSON_TYPE_STRING);
    json_builder_add_string(j, "value", v.value.c_str(), JSON_TYPE_STRING);
    if (0 != v.lastlogsize) json_builder_add_uint64(j, "lastlogsize", v.lastlogsize);
    if (0 != v.mtime) add_int(j, "mtime", v.mtime);
    if (0 != v.timestamp) add_int(j, "timestamp", v.timestamp);
    if (v.source) json_builder_add_string(j, "source", v.source->c_str(), JSON_TYPE_STRING);
    if (0 != v.severity) add_int(j, "severity", v.severity);
    if (0 != v.logeventid) json_builder_add_uint64(j, "eventid", v.logeventid);
    add_int(j, "clock", v.clock);
    add_int(j, "ns", v.ns);
    json_builder_close(j);
  }
  json_builder_close(j);
  add_int(j, "clock", now.sec);
  add_int(j, "ns", now.ns);
  std::string text = std::move(j.buffer);
  return text;
}

std::string build_agent_data(const VALUE_BUFFER& b, const YVN_TIMESPEC& now) {
  return build_agent_data(std::span(b.values).first(static_cast<size_t>(b.count)), now);
}

int check_response(const char* text) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() response:'%s'", "check_response", text_or_empty(text));
  JSON_READER reader;
  std::string value;
  int ret = SUCCEED;
  // The order matters: the name is looked up only in a reader that opened, and value is compared
  // only once it has been filled.
  if (SUCCEED != json_reader_open(text, reader) ||
      SUCCEED != json_reader_value_by_name(reader, "response", value, JSON_BUFFER_SIZE) ||
      value != "success") {
    ret = FAIL;
  } else if (SUCCEED == json_reader_value_by_name(reader, "info", value, JSON_BUFFER_SIZE)) {
    yvn_log(LOG_LEVEL_DEBUG, "info from server: '%s'", value.c_str());
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "check_response", result_code_name(ret));
  return ret;
}

namespace {

// Hands the values the disk buffer kept in memory to the memory buffer, newest last, once the
// disk has failed (the disk buffer logged why). From here on the thread keeps to memory.
void turn_to_memory(VALUE_BUFFER& b) {
  std::vector<BUFFERED_VALUE> kept = b.disk->take_memory_values();
  b.disk.reset();
  const size_t size = b.values.size();
  const size_t skip = kept.size() > size ? kept.size() - size : 0;
  b.count = 0;
  b.pcount = 0;
  for (size_t i = skip; i < kept.size(); i++) {
    if (0 != kept[i].persistent) b.pcount++;
    b.values[static_cast<size_t>(b.count++)] = std::move(kept[i]);
  }
}

// Sends `values` in one "agent data" message and keeps the run of failures. SUCCEED once the
// server has answered (whatever it said: it has taken them), else FAIL.
int upload(std::span<const BUFFERED_VALUE> values, const char* host, unsigned short port,
           const YVN_TIMESPEC& stamp, int steady_now, VALUE_BUFFER& b) {
  std::string message = build_agent_data(values, stamp);
  const int timeout = static_cast<int>(std::min<int64_t>(
      static_cast<int64_t>(values.size()) * agent_config.timeout, MAX_UPLOAD_TIMEOUT));

  const ACTIVE_EXCHANGE exchange{
      .host = host, .port = port, .timeout = timeout, .sending_text = "JSON before sending"};
  std::string answer, error;
  const char* step = nullptr;
  const int ret = active_exchange(exchange, message, &answer, &step, &error);
  b.last_attempt = steady_now;
  if (SUCCEED == ret) {
    yvn_log(LOG_LEVEL_DEBUG, "JSON back [%s]", answer.c_str());
    // Whatever the server says, it has taken the values: they count as delivered. An empty
    // answer (ACTIVE_NO_ANSWER) may mean they never reached it: they are sent again.
    yvn_log(LOG_LEVEL_DEBUG, "%s", SUCCEED == check_response(answer.c_str()) ? "OK" : "NOT OK");
    b.lastsent = steady_now;
    if (0 != b.first_error) {
      yvn_log(LOG_LEVEL_WARNING, "active check data upload to [%s:%hu] is working again", host,
              port);
      b.first_error = 0;
    }
  } else {
    if (0 == b.first_error) {
      yvn_log(LOG_LEVEL_WARNING, "active check data upload to [%s:%hu] started to fail (%s%s)",
              host, port, step, error.c_str());
      b.first_error = stamp.sec;
    }
    yvn_log(LOG_LEVEL_DEBUG, "send value error: %s %s", step, error.c_str());
  }
  return ret;
}

// The disk buffer's side of send_buffer: the oldest BufferSize values go, and leave the file once
// answered. While uploads fail they are tried once a second, not before every value taken. FAIL
// with *to_memory set when the disk failed and the memory buffer takes over.
int send_disk_buffer(VALUE_BUFFER& b, const char* host, unsigned short port, bool* to_memory) {
  DISK_BUFFER& disk = *b.disk;
  const size_t size = b.values.size();
  const uint64_t held = disk.count();
  yvn_log(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%d values:%" PRIu64 " on disk", "send_buffer",
          host, port, held);
  if (0 == held) return SUCCEED;
  YVN_TIMESPEC stamp;
  active_timestamp(&stamp);
  const int steady_now = active_steady_now();
  const int buffer_send = agent_config.buffer_send;
  if (disk.persistent_count() < size / 2 && held < size &&
      static_cast<int64_t>(steady_now) - b.lastsent < buffer_send) {
    yvn_log(LOG_LEVEL_DEBUG, "Will not send now. Now %d lastsent %d < %d", steady_now, b.lastsent,
            buffer_send);
    return SUCCEED;
  }
  if (0 != b.first_error && steady_now == b.last_attempt) return FAIL;
  if (active_stopping()) {
    yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s (the agent is stopping)", "send_buffer",
            result_code_name(FAIL));
    return FAIL;
  }
  // A backlog (values left by an outage) goes in full batches one after the other, for about a
  // second at a time, so that the checks are not held up for longer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<BUFFERED_VALUE> batch;
  int ret = SUCCEED;
  do {
    if (SUCCEED != disk.next_batch(size, &batch)) {
      *to_memory = true;
      return FAIL;
    }
    ret = upload(batch, host, port, stamp, steady_now, b);
    if (SUCCEED == ret && SUCCEED != disk.acknowledge_batch()) {
      *to_memory = true;
      return FAIL;
    }
    active_timestamp(&stamp);
  } while (SUCCEED == ret && disk.count() >= size && std::chrono::steady_clock::now() < until &&
           !active_stopping());
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "send_buffer", result_code_name(ret));
  return ret;
}

// The value as the buffer keeps it, stamped now.
void fill_value(BUFFERED_VALUE* v, const char* host, const char* key, const char* value,
                const uint64_t* lastlogsize, const int* mtime, const unsigned long* timestamp,
                const char* source, const unsigned short* severity, const unsigned long* logeventid,
                unsigned char persistent) {
  *v = BUFFERED_VALUE{};
  v->host = host;
  v->key = key;
  v->value = value;
  if (source != nullptr) v->source = source;
  if (severity != nullptr) v->severity = *severity;
  if (lastlogsize != nullptr) v->lastlogsize = *lastlogsize;
  if (mtime != nullptr) v->mtime = *mtime;
  if (timestamp != nullptr) v->timestamp = static_cast<int32_t>(*timestamp);
  if (logeventid != nullptr) v->logeventid = static_cast<uint32_t>(*logeventid);
  YVN_TIMESPEC stamp;
  active_timestamp(&stamp);
  v->clock = stamp.sec;
  v->ns = stamp.ns;
  v->persistent = persistent;
}

// The slot of the memory buffer for a new value: the next free one, or the last one once a value
// that is not persistent has made room. -1 when the value cannot be stored (logged).
int memory_slot(VALUE_BUFFER& b, const char* host, const char* key, unsigned char persistent) {
  const int size = static_cast<int>(b.values.size());
  if (0 != persistent && b.pcount >= size / 2) {
    yvn_log(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
    return -1;
  }
  if (b.count < size) {
    yvn_log(LOG_LEVEL_DEBUG, "buffer: new element %d", b.count);
    return b.count++;
  }
  const int drop = slot_to_drop(b, host, key, persistent);
  if (drop < 0) {
    yvn_log(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
    return -1;
  }
  const BUFFERED_VALUE& dropped = b.values[static_cast<size_t>(drop)];
  yvn_log(LOG_LEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", drop, dropped.host.c_str(),
          dropped.key.c_str());
  std::move(b.values.begin() + drop + 1, b.values.begin() + b.count, b.values.begin() + drop);
  yvn_log(LOG_LEVEL_DEBUG, "buffer full: new element %d", b.count - 1);
  return b.count - 1;
}

}  // namespace

int send_buffer(const char* host, unsigned short port) {
  VALUE_BUFFER& b = value_buffer();
  if (b.disk) {
    bool to_memory = false;
    const int ret = send_disk_buffer(b, host, port, &to_memory);
    if (!to_memory) return ret;
    turn_to_memory(b);
  }
  const int size = static_cast<int>(b.values.size());
  yvn_log(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d", "send_buffer", host, port,
          b.count, size);
  if (0 == b.count) return SUCCEED;

  YVN_TIMESPEC stamp;
  active_timestamp(&stamp);
  // The upload period runs on the steady clock; the message keeps the wall-clock stamp.
  const int steady_now = active_steady_now();
  const int buffer_send = agent_config.buffer_send;
  if (b.pcount < size / 2 && b.count < size &&
      static_cast<int64_t>(steady_now) - b.lastsent < buffer_send) {
    yvn_log(LOG_LEVEL_DEBUG, "Will not send now. Now %d lastsent %d < %d", steady_now, b.lastsent,
            buffer_send);
    return SUCCEED;
  }

  if (active_stopping()) {
    yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s (the agent is stopping)", "send_buffer",
            result_code_name(FAIL));
    return FAIL;
  }

  const int ret = upload(std::span(b.values).first(static_cast<size_t>(b.count)), host, port, stamp,
                         steady_now, b);
  if (SUCCEED == ret) {
    for (int i = 0; i < b.count; i++) b.values[static_cast<size_t>(i)] = BUFFERED_VALUE{};
    b.count = 0;
    b.pcount = 0;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "send_buffer", result_code_name(ret));
  return ret;
}

int process_value(const char* server, unsigned short port, const char* host, const char* key,
                  const char* value, const uint64_t* lastlogsize, const int* mtime,
                  const unsigned long* timestamp, const char* source,
                  const unsigned short* severity, const unsigned long* logeventid,
                  unsigned char persistent) {
  host = text_or_empty(host);
  key = text_or_empty(key);
  value = text_or_empty(value);
  yvn_log(LOG_LEVEL_DEBUG, "In %s() key:'%s:%s' value:'%s'", "process_value", host, key, value);

  init_value_buffer();
  VALUE_BUFFER& b = value_buffer();
  send_buffer(server, port);

  int ret = SUCCEED;
  bool stored = false;
  if (b.disk) {
    BUFFERED_VALUE v;
    fill_value(&v, host, key, value, lastlogsize, mtime, timestamp, source, severity, logeventid,
               persistent);
    switch (b.disk->append(v)) {
      case DISK_APPEND_STORED:
      case DISK_APPEND_DROPPED:  // counted, and reported once a minute
        stored = true;
        break;
      case DISK_APPEND_REFUSED:
        yvn_log(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
        ret = FAIL;
        stored = true;
        break;
      case DISK_APPEND_FAILED:
        turn_to_memory(b);
        break;
    }
  }
  if (!stored) {
    const int slot = memory_slot(b, host, key, persistent);
    if (slot < 0) {
      ret = FAIL;
    } else {
      fill_value(&b.values[static_cast<size_t>(slot)], host, key, value, lastlogsize, mtime,
                 timestamp, source, severity, logeventid, persistent);
      if (0 != persistent) b.pcount++;
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "process_value", result_code_name(ret));
  return ret;
}

void set_disk_buffer_files(DBUF_FILE_SYSTEM* files) { disk_buffer_files = files; }

void open_disk_buffer(const char* host, unsigned short port) {
  const std::optional<std::string>& base = agent_config.buffer_file;
  if (!base || base->empty()) return;
  init_value_buffer();
  VALUE_BUFFER& b = value_buffer();
  if (b.disk) return;
  DBUF_FILE_SYSTEM* files = disk_buffer_files.load();
  auto disk = std::make_unique<DISK_BUFFER>(files != nullptr ? *files : dbuf_system_files());
  const uint64_t max_bytes = static_cast<uint64_t>(agent_config.buffer_file_size) << 20;
  if (SUCCEED == disk->open(disk_buffer_file_name(*base, host, port), max_bytes, b.values.size())) {
    b.disk = std::move(disk);
  }
}

bool buffer_takes_persistent() {
  const VALUE_BUFFER& b = value_buffer();
  if (b.disk) return !b.disk->persistent_blocked();
  return b.pcount < static_cast<int>(b.values.size()) / 2;
}

void tick_value_buffer() {
  VALUE_BUFFER& b = value_buffer();
  if (!b.disk) return;
  b.disk->tick(active_steady_now());
  if (!b.disk->is_open()) turn_to_memory(b);
}

std::optional<DISK_PROGRESS> take_buffered_progress(std::string_view key) {
  VALUE_BUFFER& b = value_buffer();
  if (!b.disk) return std::nullopt;
  return b.disk->take_progress(key);
}
