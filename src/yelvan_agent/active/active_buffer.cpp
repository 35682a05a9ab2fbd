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
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnjson/json.h"
#include "yvnlog/log.h"

namespace {

std::atomic<ACTIVE_CLOCK> active_clock{nullptr};
std::atomic<ACTIVE_STEADY_CLOCK> active_steady_clock{nullptr};

// Connecting for an upload may take one Timeout per value held, up to this many seconds.
constexpr int MAX_UPLOAD_TIMEOUT = 60;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The slot to free in a full buffer: for a value that is not persistent the oldest value of the
// same host and key, else (and always for a persistent value) the oldest value that is not
// persistent. Persistent values are never chosen: they carry reading progress. -1 when there is
// none, which the persistent cap rules out.
int slot_to_drop(const VALUE_BUFFER& b, const char* host, const char* key,
                 unsigned char persistent) {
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
  char text[24];
  snprintf(text, sizeof(text), "%" PRId64, value);
  json_builder_add_string(j, name, text, JSON_TYPE_INT);
}

}  // namespace

void set_active_clock(ACTIVE_CLOCK clock) { active_clock = clock; }

void active_timestamp(YVN_TIMESPEC* now) {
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
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

VALUE_BUFFER& value_buffer() { return active_state().buffer; }

void init_value_buffer() {
  VALUE_BUFFER& buffer = value_buffer();
  if (buffer.allocated) return;
  const int size = std::clamp(agent_config.buffer_size, 2, 65535);
  yvn_log(LOG_LEVEL_DEBUG, "buffer: first allocation for %d elements", size);
  buffer.values.assign(static_cast<size_t>(size), BUFFERED_VALUE{});
  buffer.count = 0;
  buffer.pcount = 0;
  buffer.lastsent = active_steady_now();
  buffer.first_error = 0;
  buffer.allocated = true;
}

void free_value_buffer() { value_buffer() = VALUE_BUFFER{}; }

std::string build_agent_data(const VALUE_BUFFER& b, const YVN_TIMESPEC& now) {
  JSON_BUILDER j;
  // About 200 bytes per value; a guess that spares most regrowth.
  json_builder_init(j, 64 + static_cast<size_t>(b.count) * 200);
  json_builder_add_string(j, "request", "agent data", JSON_TYPE_STRING);
  json_builder_add_array(j, "data");
  for (int i = 0; i < b.count; i++) {
    const BUFFERED_VALUE& v = b.values[static_cast<size_t>(i)];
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

int check_response(const char* text) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() response:'%s'", "check_response", text_or_empty(text));
  JSON_READER reader;
  std::string value;
  int ret = SUCCEED;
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

int send_buffer(const char* host, unsigned short port) {
  VALUE_BUFFER& b = value_buffer();
  const int size = static_cast<int>(b.values.size());
  yvn_log(LOG_LEVEL_DEBUG, "In %s() host:'%s' port:%d values:%d/%d", "send_buffer", host, port,
          b.count, size);
  if (0 == b.count) return SUCCEED;

  YVN_TIMESPEC stamp;
  active_timestamp(&stamp);
  const int now = stamp.sec;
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

  std::string message = build_agent_data(b, stamp);
  const int timeout = static_cast<int>(
      std::min<int64_t>(static_cast<int64_t>(b.count) * agent_config.timeout, MAX_UPLOAD_TIMEOUT));

  const ACTIVE_EXCHANGE exchange{
      .host = host, .port = port, .timeout = timeout, .sending_text = "JSON before sending"};
  std::string answer, error;
  const char* step = nullptr;
  const int ret = active_exchange(exchange, message, &answer, &step, &error);
  if (SUCCEED == ret) {
    yvn_log(LOG_LEVEL_DEBUG, "JSON back [%s]", answer.c_str());
    // Whatever the server says, it has taken the values: they count as delivered. An empty
    // answer (ACTIVE_NO_ANSWER) may mean they never reached it: they are sent again.
    yvn_log(LOG_LEVEL_DEBUG, "%s", SUCCEED == check_response(answer.c_str()) ? "OK" : "NOT OK");
  }
  std::string().swap(message);

  if (SUCCEED == ret) {
    for (int i = 0; i < b.count; i++) b.values[static_cast<size_t>(i)] = BUFFERED_VALUE{};
    b.count = 0;
    b.pcount = 0;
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
      b.first_error = now;
    }
    yvn_log(LOG_LEVEL_DEBUG, "send value error: %s %s", step, error.c_str());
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
  const int size = static_cast<int>(b.values.size());
  send_buffer(server, port);

  int ret = SUCCEED;
  if (0 != persistent && b.pcount >= size / 2) {
    yvn_log(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
    ret = FAIL;
  } else {
    int slot;
    if (b.count < size) {
      yvn_log(LOG_LEVEL_DEBUG, "buffer: new element %d", b.count);
      slot = b.count++;
    } else {
      const int drop = slot_to_drop(b, host, key, persistent);
      if (drop < 0) {
        yvn_log(LOG_LEVEL_WARNING, "buffer is full, cannot store persistent value");
        ret = FAIL;
        slot = -1;
      } else {
        const BUFFERED_VALUE& dropped = b.values[static_cast<size_t>(drop)];
        yvn_log(LOG_LEVEL_DEBUG, "remove element [%d] Key:'%s:%s'", drop, dropped.host.c_str(),
                dropped.key.c_str());
        std::move(b.values.begin() + drop + 1, b.values.begin() + b.count, b.values.begin() + drop);
        yvn_log(LOG_LEVEL_DEBUG, "buffer full: new element %d", b.count - 1);
        slot = b.count - 1;
      }
    }
    if (slot >= 0) {
      BUFFERED_VALUE& v = b.values[static_cast<size_t>(slot)];
      v = BUFFERED_VALUE{};
      v.host = host;
      v.key = key;
      v.value = value;
      if (source != nullptr) v.source = source;
      if (severity != nullptr) v.severity = *severity;
      if (lastlogsize != nullptr) v.lastlogsize = *lastlogsize;
      if (mtime != nullptr) v.mtime = *mtime;
      if (timestamp != nullptr) v.timestamp = static_cast<int32_t>(*timestamp);
      if (logeventid != nullptr) v.logeventid = static_cast<uint32_t>(*logeventid);
      YVN_TIMESPEC stamp;
      active_timestamp(&stamp);
      v.clock = stamp.sec;
      v.ns = stamp.ns;
      v.persistent = persistent;
      if (0 != persistent) b.pcount++;
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "process_value", result_code_name(ret));
  return ret;
}
