// Passive checks: the listener threads. The listening sockets are shared; every thread has its own
// copy of the record and its own set of connections waiting for their requests, which it polls
// together with the listening sockets. A thread about to evaluate a request hands its newest other
// connections to the threads that have none, through a queue under its own mutex. The list of
// serving listeners, for interrupt_listeners, is under its own mutex; each listener's flag is
// atomic, and so is the budget all threads take the buffers of requests not yet whole from.
#include "yelvan_agent/listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "yelvan_agent/agent_tls.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/listener_tls.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// The listener threads that are serving, each with the flag interrupt_listeners raises.
std::mutex listeners_mutex;
std::vector<std::atomic<bool>*> listeners;

// 0: listener_waiting_bound.
std::atomic<size_t> max_waiting{0};

// The budget of all listener threads; replaced only by tests, while no listener runs.
std::unique_ptr<TCP_RECV_BUDGET>& request_budget_slot() {
  static std::unique_ptr<TCP_RECV_BUDGET> budget =
      std::make_unique<TCP_RECV_BUDGET>(LISTENER_REQUEST_BUDGET);
  return budget;
}
uint64_t request_budget_total = LISTENER_REQUEST_BUDGET;

// Descriptors kept for the rest of the agent while connections wait: a few for the process
// (standard streams, the log file, name look-ups) and for each thread (a command's pipes, a file
// an item reads, an active check's connection, a poll set).
constexpr long DESCRIPTORS_KEPT = 32;
constexpr long DESCRIPTORS_KEPT_PER_THREAD = 8;

// At most this many connections are taken from a listening socket before the thread looks at its
// waiting connections again.
constexpr int ACCEPT_BATCH = 64;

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

// An accepted, allowed connection whose request has not come in whole yet. Its bytes are read
// only through `stream`, so that another transport over the same socket can stand in for the
// plain one. Not movable: the stream refers to the record.
struct WAITING_CONNECTION {
  TCP_SOCKET sock;
  std::unique_ptr<TCP_STREAM> stream = std::make_unique<TCP_POLLED_STREAM>(sock);
  TCP_RECV_PROGRESS progress;
  // Until its first byte has come, a connection is neither plain nor TLS (when the listener
  // tells them apart at all); a TLS one has its state here, set up once the byte says so.
  bool undecided = false;
  std::unique_ptr<PASSIVE_TLS> tls;
  // Timeout seconds from the accept.
  TCP_DEADLINE deadline;
  TCP_CLOCK::time_point accepted_at;
  // Its tag in the thread's poll set.
  uint64_t tag = 0;
};

bool is_line_end(char c) { return '\r' == c || '\n' == c; }

// How far the first byte of `c` and, for TLS, its handshake have got: 1 when the request can be
// read, 0 while waiting for the peer, -1 when the connection is done with (refused, or failed,
// with "Process listener error: %s" logged).
int decide_and_handshake(WAITING_CONNECTION& c) {
  if (c.undecided) {
    char first = 0;
    const long n = net_peek(c.sock.socket.get(), &first, 1);
    if (n < 0 && net_error_is(net_last_error(), NET_ERR_WOULD_BLOCK)) return 0;
    c.undecided = false;
    // A close or a failure: the plain receive reports it as before.
    if (1 != n) return 1;
    const FIRST_BYTE_DECISION decision =
        decide_first_byte(static_cast<unsigned char>(first), agent_tls.accept);
    if (FIRST_BYTE_REFUSED_PLAIN == decision || FIRST_BYTE_REFUSED_TLS == decision) {
      yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s",
              first_byte_refusal(decision, yvn_tcp_peer_ip(c.sock)).c_str());
      return -1;
    }
    if (FIRST_BYTE_TLS == decision) c.tls = std::make_unique<PASSIVE_TLS>(c.sock, agent_tls.server);
  }
  if (!c.tls) return 1;
  TLS_STATUS status = c.tls->handshake_step();
  // The poll set waits for bytes to read; the agent's few handshake bytes nearly always fit in
  // the system's send buffer, and when they do not, the wait for room is short and bounded.
  for (int waits = 0; TLS_WANT_WRITE == status && waits < 50; waits++) {
    const YVN_SOCKET one[1] = {c.sock.socket.get()};
    size_t ready = 0;
    net_wait(one, true, 100, &ready);
    status = c.tls->handshake_step();
  }
  if (TLS_DONE == status) return 1;
  if (TLS_WANT_READ == status) return 0;
  yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s", c.tls->last_error().c_str());
  return -1;
}

// Ends a connection: TLS says so first.
void close_connection(WAITING_CONNECTION& c) {
  if (c.tls) c.tls->close_notify();
  yvn_tcp_close(c.sock);
}

// Connections handed from a thread about to evaluate a request to the threads that wait with
// nothing to do: an evaluation can take up to Timeout, and requests that came in meanwhile on the
// busy thread's connections would wait for it although other threads are free.
class HAND_OVER {
 public:
  void put(std::unique_ptr<WAITING_CONNECTION> c) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(c));
    size_ = queue_.size();
  }
  std::vector<std::unique_ptr<WAITING_CONNECTION>> take_all() {
    std::vector<std::unique_ptr<WAITING_CONNECTION>> taken;
    if (0 == size_.load()) return taken;
    std::lock_guard lock(mutex_);
    taken.swap(queue_);
    size_ = 0;
    return taken;
  }
  // Listener threads waiting with no connection of their own.
  std::atomic<int> idle{0};

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<WAITING_CONNECTION>> queue_;
  std::atomic<size_t> size_{0};
};

HAND_OVER& hand_over() {
  static HAND_OVER instance;
  return instance;
}

// How long a thread with nothing to do waits before it looks for connections handed over.
constexpr int64_t HAND_OVER_CHECK_MS = 200;
// Only connections accepted this recently are handed over: their requests are likely on their
// way, while a peer that has kept a connection open and silent for longer is not worth moving.
constexpr auto HAND_OVER_RECENT = std::chrono::milliseconds(1000);
constexpr size_t HAND_OVER_PER_IDLE_THREAD = 4;

// Logs the end of a waiting connection as a read that failed for `kind`.
void log_dropped(NET_ERROR_KIND kind) {
  yvn_tcp_set_read_error(kind);
  yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s", yvn_tcp_last_error());
}

void log_over_budget() {
  yvn_log(LOG_LEVEL_DEBUG,
          "Process listener error: dropped, requests not yet whole hold the listeners' %" PRIu64
          " bytes",
          request_budget_total);
}

// One listener thread's loop state. The waiting connections are kept in the order of their
// accepts, which is also the order of their deadlines: the oldest is first to expire and first
// to be dropped.
class LISTENER {
 public:
  LISTENER(const TCP_SOCKET& listening, int kind_number, const std::atomic<bool>& interrupted)
      : listening_(listening),
        kind_number_(kind_number),
        allowed_hosts_(agent_config.server.value_or("")),
        interrupted_(interrupted),
        waiter_([&interrupted] { return 1 != agent_running || interrupted.load(); }) {
    const size_t set = max_waiting.load();
    waiting_bound_ =
        0 != set ? set
                 : listener_waiting_bound(net_descriptor_limit(), agent_config.start_agents,
                                          static_cast<int>(agent_config.active_servers.size()) + 1,
                                          listening.socket_count);
  }

  void run() {
    if (SUCCEED != set_.add_listening(listening_)) {
      // As a wait that keeps failing: logged, counted and paused until the stop.
      while (1 == agent_running && !interrupted_.load()) {
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count_);
        agent_sleep(1000);
      }
      return;
    }
    const size_t listen_count = listening_.listen_sockets->size();
    next_tag_ = listen_count;
    while (1 == agent_running) {
      set_status_title("listener #%d [waiting for connection]", kind_number_);
      adopt_handed_over();
      const bool idle = waiting_.empty();
      const TCP_DEADLINE first_deadline =
          idle ? TCP_DEADLINE::after_ms(HAND_OVER_CHECK_MS) : waiting_.front()->deadline;
      if (idle) hand_over().idle++;
      const int rc = waiter_.wait(set_, first_deadline, &ready_);
      if (idle) hand_over().idle--;
      if (rc < 0) {
        if (waiter_.stopping()) break;
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count_);
        if (1 == agent_running) agent_sleep(1000);
        continue;
      }
      for (uint64_t tag : ready_) {
        if (tag >= listen_count) serve_ready(tag);
      }
      drop_expired();
      for (uint64_t tag : ready_) {
        if (tag < listen_count) accept_new(static_cast<size_t>(tag));
      }
    }
    // What was handed to the others and is still waiting ends with the thread that handed it.
    adopt_handed_over();
    while (!waiting_.empty()) {
      log_dropped(NET_ERR_INTERRUPTED);
      forget(waiting_.begin());
    }
  }

 private:
  using WAITING = std::list<std::unique_ptr<WAITING_CONNECTION>>;

  // Reads on the connection whose bytes have come in, and answers it once its request is whole.
  void serve_ready(uint64_t tag) {
    auto found = by_tag_.find(tag);
    if (by_tag_.end() == found) return;
    set_status_title("listener #%d [processing request]", kind_number_);
    if (read_request(**found->second, false)) forget(found->second);
  }

  // Reads on where the request of `c` has got to; at its deadline, what the receive then makes
  // of it. True when the connection is done with (to be closed): answered, or failed or dropped
  // with "Process listener error: %s" logged.
  bool read_request(WAITING_CONNECTION& c, bool at_deadline) {
    const int ready = decide_and_handshake(c);
    if (ready < 0) return true;
    if (0 == ready) {
      // Nothing is read before the first byte has said what the connection is.
      if (!at_deadline) return false;
      // A handshake not over at the deadline holds the connection no longer; a connection that
      // has sent nothing ends as any other at its deadline.
      if (c.tls) {
        log_dropped(NET_ERR_TIMED_OUT);
        return true;
      }
    }
    TCP_STREAM& stream = c.tls ? c.tls->stream() : *c.stream;
    char* command = nullptr;
    for (;;) {
      int rc = yvn_tcp_recv_continue(c.sock, c.progress, stream, &command);
      if (YVN_TCP_RECV_AGAIN == rc && at_deadline) {
        rc = yvn_tcp_recv_end(c.sock, c.progress, &command);
      }
      if (YVN_TCP_RECV_AGAIN == rc) return false;
      if (YVN_TCP_RECV_OVER_BUDGET == rc) {
        if (drop_largest_but(c)) continue;
        log_over_budget();
        return true;
      }
      if (FAIL == rc) {
        // A failure of TLS itself says more than the socket error the stream stands it for.
        const bool tls_failed = c.tls && !c.tls->last_error().empty();
        yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s",
                tls_failed ? c.tls->last_error().c_str() : yvn_tcp_last_error());
        return true;
      }
      hand_over_others(c.tag);
      process_listener(c.sock, command, c.progress.cut, c.tls.get());
      return true;
    }
  }

  // Makes room in the budget for `c` by dropping the waiting connection of this thread that holds
  // the most of it (the newest among equals), if that holds more than `c` itself. False when
  // there is none: `c` is then the one to drop.
  bool drop_largest_but(const WAITING_CONNECTION& c) {
    WAITING::iterator largest = waiting_.end();
    uint64_t most = c.progress.charge.bytes();
    for (auto at = waiting_.end(); at != waiting_.begin();) {
      --at;
      const uint64_t held = (*at)->progress.charge.bytes();
      if (at->get() != &c && held > most) {
        most = held;
        largest = at;
      }
    }
    if (waiting_.end() == largest) return false;
    log_over_budget();
    forget(largest);
    return true;
  }

  // Before this thread evaluates the request of connection `keep`, its other waiting connections
  // go to the threads that have nothing to do, if there are any.
  void hand_over_others(uint64_t keep) {
    const int idle = hand_over().idle.load();
    if (idle <= 0) return;
    // The newest first, and only a few for each thread that can take them: moving many idle
    // peers back and forth would cost more than it saves.
    size_t left = static_cast<size_t>(idle) * HAND_OVER_PER_IDLE_THREAD;
    const TCP_CLOCK::time_point recent = TCP_CLOCK::now() - HAND_OVER_RECENT;
    for (auto at = waiting_.end(); at != waiting_.begin() && left > 0;) {
      --at;
      if ((*at)->accepted_at < recent) break;
      if ((*at)->tag == keep) continue;
      set_.remove((*at)->sock);
      by_tag_.erase((*at)->tag);
      hand_over().put(std::move(*at));
      at = waiting_.erase(at);
      left--;
    }
  }

  // Takes the connections other threads handed over, in the order of their deadlines.
  void adopt_handed_over() {
    for (std::unique_ptr<WAITING_CONNECTION>& c : hand_over().take_all()) {
      c->tag = next_tag_++;
      if (SUCCEED != set_.add(c->sock, c->tag)) {
        yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s", yvn_tcp_last_error());
        close_connection(*c);
        continue;
      }
      auto at = waiting_.end();
      while (at != waiting_.begin() && c->deadline.at < (*std::prev(at))->deadline.at) --at;
      const uint64_t tag = c->tag;
      by_tag_[tag] = waiting_.insert(at, std::move(c));
    }
    drop_oldest_beyond(waiting_bound_);
  }

  // Closes the oldest waiting connections, which have had the longest to send their requests,
  // until at most `count` wait.
  void drop_oldest_beyond(size_t count) {
    while (waiting_.size() > count) {
      yvn_log(LOG_LEVEL_DEBUG,
              "Process listener error: dropped, %d connections are waiting for their requests",
              static_cast<int>(waiting_.size()));
      forget(waiting_.begin());
    }
  }

  // Takes a connection out of the poll set and the lists, and closes it.
  void forget(WAITING::iterator at) {
    WAITING_CONNECTION& c = **at;
    set_.remove(c.sock);
    close_connection(c);
    by_tag_.erase(c.tag);
    waiting_.erase(at);
  }

  // Connections whose Timeout has passed. What has come in is read first: while this thread
  // evaluated another request, a peer may have sent its whole request in time without the wait
  // having seen it yet, and such a request is answered; so is a plain request that has begun and
  // has no line feed. A frame not yet whole and a connection that sent nothing are dropped.
  void drop_expired() {
    while (!waiting_.empty() && TCP_CLOCK::now() >= waiting_.front()->deadline.at) {
      WAITING::iterator oldest = waiting_.begin();
      read_request(**oldest, true);
      forget(oldest);
    }
  }

  // Makes a descriptor free for a connection the system could not hand out: the oldest waiting
  // connection goes. False when this thread has none.
  bool drop_oldest_for_descriptor() {
    if (waiting_.empty()) return false;
    yvn_log(LOG_LEVEL_DEBUG, "Process listener error: dropped, %s", yvn_tcp_last_error());
    forget(waiting_.begin());
    return true;
  }

  // Takes the connections waiting on listening socket `index`: a peer not in Server is closed
  // unread; an allowed one is read at once (a short request has usually come with it) and waits
  // with the others if its request is not whole yet.
  void accept_new(size_t index) {
    for (int n = 0; n < ACCEPT_BATCH && 1 == agent_running; n++) {
      auto c = std::make_unique<WAITING_CONNECTION>();
      const int rc = yvn_tcp_accept_waiting(listening_, index, c->sock);
      if (YVN_TCP_NONE_WAITING == rc) return;
      if (YVN_TCP_NO_DESCRIPTOR == rc && drop_oldest_for_descriptor()) continue;
      if (SUCCEED != rc) {
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count_);
        if (1 == agent_running) agent_sleep(1000);
        return;
      }
      error_count_ = 0;
      if (SUCCEED != yvn_tcp_check_allowed(c->sock, allowed_hosts_)) {
        yvn_log(LOG_LEVEL_DEBUG, "Listener error: %s", yvn_tcp_last_error());
        count_listener_error(&error_count_);
        // A rejected peer gets no pause either: a host that may not ask must not be able to hold
        // up those that may by connecting a few times a second.
        yvn_tcp_close(c->sock);
        continue;
      }
      c->accepted_at = TCP_CLOCK::now();
      c->deadline = TCP_DEADLINE::after_seconds(agent_config.timeout);
      c->tag = next_tag_++;
      c->undecided = listener_tells_first_byte();
      // Requests from peers may come in several segments: a plain one ends at its line feed.
      yvn_tcp_recv_begin(c->sock, c->progress, YVN_TCP_READ_LINE);
      c->progress.keep = LISTENER_KEPT_REQUEST;
      c->progress.charge = TCP_BUDGET_CHARGE(request_budget_slot().get());
      set_status_title("listener #%d [processing request]", kind_number_);
      if (read_request(*c, false)) {
        close_connection(*c);
        continue;
      }
      // Room for this one.
      drop_oldest_beyond(waiting_bound_ - 1);
      if (SUCCEED != set_.add(c->sock, c->tag)) {
        yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s", yvn_tcp_last_error());
        close_connection(*c);
        continue;
      }
      waiting_.push_back(std::move(c));
      by_tag_[waiting_.back()->tag] = std::prev(waiting_.end());
    }
  }

  const TCP_SOCKET& listening_;
  const int kind_number_;
  const std::string allowed_hosts_;
  const std::atomic<bool>& interrupted_;
  TCP_WAITER waiter_;
  TCP_POLL_SET set_;
  WAITING waiting_;
  std::unordered_map<uint64_t, WAITING::iterator> by_tag_;
  std::vector<uint64_t> ready_;
  uint64_t next_tag_ = 0;
  int error_count_ = 0;
  size_t waiting_bound_ = 1;
};

}  // namespace

void interrupt_listeners() {
  std::lock_guard lock(listeners_mutex);
  for (std::atomic<bool>* interrupted : listeners) *interrupted = true;
}

size_t listener_waiting_bound(long descriptor_limit, int threads, int other_threads,
                              int listening_sockets) {
  const size_t count = static_cast<size_t>(std::max(threads, 1));
  size_t total = LISTENER_MAX_WAITING;
  if (descriptor_limit >= 0) {
    // With a small limit the estimate would leave nothing: half of it stays free at least.
    const long kept = std::min<long>(descriptor_limit / 2,
                                     DESCRIPTORS_KEPT + listening_sockets +
                                         DESCRIPTORS_KEPT_PER_THREAD * (threads + other_threads));
    total =
        std::min<size_t>(total, static_cast<size_t>(std::max<long>(descriptor_limit - kept, 0)));
  }
  return std::max<size_t>(total / count, 1);
}

void set_listener_max_waiting(size_t count) { max_waiting = count; }

void set_listener_request_budget(uint64_t bytes) {
  if (0 == bytes) bytes = LISTENER_REQUEST_BUDGET;
  request_budget_slot() = std::make_unique<TCP_RECV_BUDGET>(bytes);
  request_budget_total = bytes;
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

void process_listener(TCP_SOCKET& sock, char* command, bool cut, PASSIVE_TLS* tls) {
  std::string_view key(command);
  while (!cut && !key.empty() && is_line_end(key.back())) key.remove_suffix(1);
  command[key.size()] = '\0';
  yvn_log(LOG_LEVEL_DEBUG, "Requested [%s]", command);

  int rc = SUCCEED;
  ITEM_RESULT result;
  init_item_result(&result);
  evaluate_item(key, 0, &result);
  const std::string* text = get_result_str(&result, RESULT_TEXT);
  if (nullptr == text) text = get_result_str(&result, RESULT_MESSAGE);
  if (nullptr != text) {
    yvn_log(LOG_LEVEL_DEBUG, "Sending back [%s]", text->c_str());
    rc = nullptr != tls ? tls->send_framed(*text, agent_config.timeout)
                        : yvn_tcp_send(sock, *text, YVN_TCP_FRAMED, agent_config.timeout);
  }
  free_item_result(&result);
  if (FAIL == rc) {
    yvn_log(LOG_LEVEL_DEBUG, "Process listener error: %s",
            nullptr != tls ? tls->last_error().c_str() : yvn_tcp_last_error());
  }
}

int listener_thread(std::unique_ptr<THREAD_ARGS> args) {
  const int kind_number = args->kind_number;
  yvn_log(LOG_LEVEL_ALWAYS, "agent #%d started [listener #%d]", args->thread_number, kind_number);
  const TCP_SOCKET sock(*std::get<const TCP_SOCKET*>(args->payload));
  args.reset();
  LISTENER_REGISTRATION registration;
  LISTENER(sock, kind_number, registration.interrupted()).run();
  yvn_log(LOG_LEVEL_ALWAYS, "yelvan_vadido listener stopped");
  request_agent_stop();
  return 0;
}
