// Passive checks: the listener threads. The listening sockets are shared; every thread has its own
// copy of the record and its own connection. Each thread's current connection is also known to
// interrupt_listeners (under a lock per thread), which the stop uses.
#include "yelvan_agent/listener.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/config_values.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// The connection a listener thread is serving, for interrupt_listeners.
class LISTENER_SLOT {
 public:
  void set(YVN_SOCKET connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    if (interrupted_) net_shutdown(connection_);
  }
  // Called before the connection is closed, so that an interruption never reaches a socket
  // number the system has handed out again.
  void clear() {
    std::lock_guard lock(mutex_);
    connection_ = YVN_SOCKET_INVALID;
  }
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (YVN_SOCKET_INVALID != connection_) net_shutdown(connection_);
  }
  bool interrupted() {
    std::lock_guard lock(mutex_);
    return interrupted_;
  }

 private:
  std::mutex mutex_;
  YVN_SOCKET connection_ = YVN_SOCKET_INVALID;
  bool interrupted_ = false;
};

std::mutex slots_mutex;
std::vector<LISTENER_SLOT*> slots;

thread_local LISTENER_SLOT* current_slot = nullptr;

// Makes the calling thread's slot known for as long as the thread serves.
class SLOT_REGISTRATION {
 public:
  SLOT_REGISTRATION() {
    std::lock_guard lock(slots_mutex);
    slots.push_back(&slot_);
    current_slot = &slot_;
  }
  ~SLOT_REGISTRATION() {
    std::lock_guard lock(slots_mutex);
    slots.erase(std::remove(slots.begin(), slots.end(), &slot_), slots.end());
    current_slot = nullptr;
  }
  SLOT_REGISTRATION(const SLOT_REGISTRATION&) = delete;
  SLOT_REGISTRATION& operator=(const SLOT_REGISTRATION&) = delete;
  LISTENER_SLOT& slot() { return slot_; }

 private:
  LISTENER_SLOT slot_;
};

bool is_line_end(char c) { return '\r' == c || '\n' == c; }

}  // namespace

void interrupt_listeners() {
  std::lock_guard lock(slots_mutex);
  for (LISTENER_SLOT* slot : slots) slot->interrupt();
}

int count_listener_error(int* error_count) {
  if (*error_count > 1000) {
    yvn_log(LOG_LEVEL_WARNING, "Too many consecutive errors on accept() call.");
    *error_count = 0;
    return 1;
  }
  ++*error_count;
  return 0;
}

void process_listener(TCP_SOCKET& sock) {
  const int timeout = agent_config.timeout;
  char* command = nullptr;
  int rc = yvn_tcp_recv(sock, &command, 0, timeout);
  // A request cut short by the stop is not evaluated: it may be only part of what was sent.
  if (FAIL != rc && (nullptr == current_slot || !current_slot->interrupted())) {
    std::string_view key(command);
    while (!key.empty() && is_line_end(key.back())) key.remove_suffix(1);
    command[key.size()] = '\0';
    yvn_log(LOG_LEVEL_DEBUG, "Requested [%s]", command);

    ITEM_RESULT result;
    init_item_result(&result);
    evaluate_item(key, 0, &result);
    const std::string* text = get_result_str(&result, RESULT_TEXT);
    if (nullptr == text) text = get_result_str(&result, RESULT_MESSAGE);
    if (nullptr != text) {
      yvn_log(LOG_LEVEL_DEBUG, "Sending back [%s]", text->c_str());
      rc = yvn_tcp_send(sock, *text, YVN_TCP_FRAMED, timeout);
    }
    free_item_result(&result);
  }
  if (FAIL == rc) yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s", yvn_tcp_last_error());
}

int listener_thread(std::unique_ptr<THREAD_ARGS> args) {
  const int kind_number = args->kind_number;
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [listener #%d]", args->thread_number, kind_number);
  TCP_SOCKET sock(*std::get<const TCP_SOCKET*>(args->payload));
  args.reset();
  SLOT_REGISTRATION registration;
  LISTENER_SLOT& slot = registration.slot();
  const std::string allowed_hosts = agent_config.server.value_or("");
  int error_count = 0;

  while (1 == agent_running) {
    set_status_title("listener #%d [waiting for connection]", kind_number);
    if (SUCCEED == yvn_tcp_accept(sock, &agent_running)) {
      error_count = 0;
      set_status_title("listener #%d [processing request]", kind_number);
      slot.set(sock.socket.get());
      const bool allowed = SUCCEED == yvn_tcp_check_allowed(sock, allowed_hosts);
      if (allowed) {
        process_listener(sock);
      } else {
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count);
      }
      slot.clear();
      yvn_tcp_close_accepted(sock);
      // A rejected peer gets no pause either: a host that may not ask must not be able to hold
      // up those that may by connecting a few times a second.
      continue;
    }
    if (yvn_tcp_accept_interrupted()) break;
    yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
    count_listener_error(&error_count);
    if (1 == agent_running) agent_sleep(1000);
  }

  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido listener stopped");
  request_agent_stop();
  return 0;
}
