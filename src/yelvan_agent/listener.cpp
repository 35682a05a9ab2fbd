// Passive checks: the listener threads. The listening sockets are shared; every thread has its own
// copy of the record and its own connection. The list of serving listeners, for
// interrupt_listeners, is under its own mutex; each listener's flag is atomic.
#include "yelvan_agent/listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "yelvan_agent/config.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// How long a listener waits on its peer before it looks at the stop again.
constexpr int READ_WAIT_SLICE_MS = 250;

using CLOCK = std::chrono::steady_clock;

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

// The accepted connection as the receive reads it. The whole message is bounded by Timeout, as
// yvn_tcp_recv bounds it, but no single wait lasts longer than a quarter of a second, so that a
// peer that sends nothing cannot hold up the stop. Nothing here touches the socket from another
// thread. The receive asks for the header first and then the rest: one system read of a
// buffer's worth answers both for a short request, as it would when bytes come in pieces.
class LISTENER_STREAM : public TCP_STREAM {
 public:
  LISTENER_STREAM(const TCP_SOCKET& sock, int timeout)
      : sock_(sock), deadline_(CLOCK::now() + std::chrono::seconds(timeout)) {}

  long read(char* buf, size_t size, int* error) override {
    if (pending_begin_ < pending_end_) return take_pending_and_arrived(buf, size);
    if (0 != wait_readable(error)) return -1;
    // Large reads go straight to the caller; small ones through the buffer.
    const bool direct = size >= pending_.size();
    long n = net_recv(sock_.socket.get(), direct ? buf : pending_.data(),
                      direct ? size : pending_.size());
    if (n < 0) {
      *error = net_last_error();
      return -1;
    }
    if (direct || 0 == n) return n;
    pending_begin_ = 0;
    pending_end_ = static_cast<size_t>(n);
    return take_pending(buf, size);
  }

  const char* peer_ip() override { return yvn_tcp_peer_ip(sock_); }

 private:
  long take_pending(char* buf, size_t size) {
    size_t n = std::min(size, pending_end_ - pending_begin_);
    std::memcpy(buf, pending_.data() + pending_begin_, n);
    pending_begin_ += n;
    return static_cast<long>(n);
  }

  // A system read returns all that has arrived, up to the size asked. So must this one: a read
  // shorter than asked ends a plain request, and the bytes still in the system would be lost.
  long take_pending_and_arrived(char* buf, size_t size) {
    long n = take_pending(buf, size);
    const size_t taken = static_cast<size_t>(n);
    if (taken == size) return n;
    YVN_SOCKET s[1] = {sock_.socket.get()};
    size_t ready = 0;
    if (net_wait(s, false, 0, &ready) <= 0) return n;
    // A failure or the peer's close shows again at the next read, which then has no bytes.
    const long more = net_recv(sock_.socket.get(), buf + taken, size - taken);
    return more > 0 ? n + more : n;
  }

  // 0 once the connection can be read, or -1 with *error: the stop, the time-out, a failure.
  int wait_readable(int* error) {
    YVN_SOCKET s[1] = {sock_.socket.get()};
    for (;;) {
      if (nullptr != current_interrupted && current_interrupted->load()) {
        *error = net_error_code(NET_ERR_INTERRUPTED);
        return -1;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - CLOCK::now()).count();
      if (left <= 0) {
        *error = net_error_code(NET_ERR_TIMED_OUT);
        return -1;
      }
      size_t ready = 0;
      int rc = net_wait(s, false, static_cast<int>(std::min<long long>(left, READ_WAIT_SLICE_MS)),
                        &ready);
      if (rc > 0) return 0;
      if (rc < 0) {
        int err = net_last_error();
        if (!net_error_is(err, NET_ERR_INTERRUPTED)) {
          *error = err;
          return -1;
        }
      }
    }
  }

  const TCP_SOCKET& sock_;
  CLOCK::time_point deadline_;
  std::array<char, YVN_TCP_STATIC_BUF_SIZE> pending_;
  size_t pending_begin_ = 0;
  size_t pending_end_ = 0;
};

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
  LISTENER_STREAM stream(sock, timeout);
  int rc = yvn_tcp_recv_stream(sock, stream, &command, 0);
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
