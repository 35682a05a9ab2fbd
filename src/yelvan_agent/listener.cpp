// Passive checks: the listener threads. The listening sockets are shared; every thread has its own
// copy of the record and its own connection. The list of serving listeners, for
// interrupt_listeners, is under its own mutex; each listener's flag is atomic.
#include "yelvan_agent/listener.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// The listener threads that are serving, each with the flag interrupt_listeners raises.
std::mutex listeners_mutex;
std::vector<std::atomic<bool>*> listeners;

// Makes the calling thread's flag known for as long as the thread serves.
class LISTENER_REGISTRATION {
 public:
  LISTENER_REGISTRATION() {
    std::lock_guard lock(listeners_mutex);
    listeners.push_back(&interrupted_);
  }
  ~LISTENER_REGISTRATION() {
    std::lock_guard lock(listeners_mutex);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &interrupted_),
                    listeners.end());
  }
  LISTENER_REGISTRATION(const LISTENER_REGISTRATION&) = delete;
  LISTENER_REGISTRATION& operator=(const LISTENER_REGISTRATION&) = delete;
  const std::atomic<bool>& interrupted() const { return interrupted_; }

 private:
  std::atomic<bool> interrupted_{false};
};

thread_local const std::atomic<bool>* current_interrupted = nullptr;

// How the request of an accepted connection is read: the whole message within Timeout, as
// yvn_tcp_recv bounds it, given up at once for interrupt_listeners, and one system read of a
// buffer's worth for a short request.
TCP_RECV_LIMITS request_limits(int timeout) {
  return TCP_RECV_LIMITS{.message_timeout = timeout,
                         .waiter = TCP_WAITER([] {
                           return nullptr != current_interrupted && current_interrupted->load();
                         }),
                         .coalesce_reads = true};
}

bool is_line_end(char c) { return '\r' == c || '\n' == c; }

}  // namespace

void interrupt_listeners() {
  std::lock_guard lock(listeners_mutex);
  for (std::atomic<bool>* interrupted : listeners) *interrupted = true;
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
  int rc = yvn_tcp_recv_limited(sock, &command, 0, request_limits(timeout));
  if (FAIL != rc) {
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
  LISTENER_REGISTRATION registration;
  current_interrupted = &registration.interrupted();
  const std::string allowed_hosts = agent_config.server.value_or("");
  int error_count = 0;

  while (1 == agent_running) {
    set_status_title("listener #%d [waiting for connection]", kind_number);
    if (SUCCEED == yvn_tcp_accept(sock, &agent_running)) {
      error_count = 0;
      set_status_title("listener #%d [processing request]", kind_number);
      const bool allowed = SUCCEED == yvn_tcp_check_allowed(sock, allowed_hosts);
      if (allowed) {
        process_listener(sock);
      } else {
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count);
      }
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

  current_interrupted = nullptr;
  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido listener stopped");
  request_agent_stop();
  return 0;
}
