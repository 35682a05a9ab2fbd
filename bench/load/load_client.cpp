// Load client for passive checks: keeps N connections busy with one request each (connect, send,
// read the framed answer until the agent closes) over several epoll threads, and reports the rate,
// the latency percentiles and its own CPU use. Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using CLOCK = std::chrono::steady_clock;

// Measures how an agent copes with one-request connections, from N sockets divided among T
// threads. main gives each WORKER its share of connections and requests before starting the
// threads, and reads the results only after joining them, so the workers run without locks. Within
// a worker, start opens a connection and handle moves it from connecting to sending to reading.
// run then closes it and gives its slot the next request until the share is used up. The merged
// latencies yield the percentiles, and any error or wrong answer makes the exit status 1.
struct OPTIONS {
  std::string host = "127.0.0.1";
  int port = 10050;
  int connections = 32;
  int threads = 4;
  long requests = 200000;
  std::string request = "agent.ping\n";
  std::string expect = "1";
};

// One slot, reused for many requests. start resets the whole struct, so neither the sent flag nor
// reply bytes carry over from the previous connection.
struct CONNECTION {
  size_t index = 0;  // the slot, as epoll reports it
  int fd = -1;
  bool sent = false;
  CLOCK::time_point started;
  std::string reply;
};

struct WORKER_RESULT {
  std::vector<uint32_t> latencies_us;
  long errors = 0;
  long wrong = 0;
};

// The answer a passive check gives: "YVND", version 1, 8-byte little-endian length, payload.
std::string expected_frame(std::string_view payload) {
  // The explicit length 5 counts the version byte. For the payload "1" the length bytes are 1 and
  // seven zeros, 14 bytes in all; a payload of 300 bytes would give 0x2c, 0x01 and six zeros.
  std::string frame("YVND\x01", 5);
  uint64_t n = payload.size();
  for (int i = 0; i < 8; i++, n >>= 8) frame += static_cast<char>(n & 0xff);
  return frame += payload;
}

class WORKER {
 public:
  WORKER(const OPTIONS& o, const sockaddr_in& addr, int connections, long requests)
      : o_(o),
        addr_(addr),
        connections_(connections),
        to_start_(requests),
        expected_(expected_frame(o.expect)) {
    // A request adds at most one latency, so reserving the full share keeps push_back from
    // reallocating during the measurement.
    result_.latencies_us.reserve(static_cast<size_t>(requests));
  }

  void run() {
    epoll_ = epoll_create1(0);
    // Sized once and never resized: epoll events carry an index into this vector, and references
    // to its elements are held across calls.
    std::vector<CONNECTION> conns(static_cast<size_t>(connections_));
    int active = 0;
    for (size_t i = 0; i < conns.size(); i++) {
      if (start(conns[i], i)) active++;
    }
    std::vector<epoll_event> events(static_cast<size_t>(connections_));
    while (active > 0) {
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10000);
      if (n < 0) {
        if (errno == EINTR) continue;
        perror("epoll_wait");
        break;
      }
      // Ten seconds without a single event on any connection of this worker. Those still open
      // count as errors; requests not yet started are not counted.
      if (n == 0) {
        fprintf(stderr, "no progress for 10 s; giving up\n");
        result_.errors += active;
        break;
      }
      for (int k = 0; k < n; k++) {
        size_t i = events[k].data.u64;
        CONNECTION& c = conns[i];
        // False means the connection is still in progress and stays registered. One epoll_wait
        // reports a descriptor at most once, so a slot restarted below meets no stale event later
        // in this batch.
        if (!handle(c, events[k].events)) continue;
        // The connection has ended (answered or failed); the slot takes the next request.
        close(c.fd);
        c.fd = -1;
        // The slot stays active if another request was started. Once the share is used up, each
        // ending connection lowers the count, and the loop ends at zero.
        if (!start(c, i)) active--;
      }
    }
    close(epoll_);
  }

  WORKER_RESULT& result() { return result_; }

 private:
  // Returns true once a connection is under way, false when no requests are left. A failed attempt
  // uses up its request, so an unreachable agent ends the loop instead of keeping it spinning.
  bool start(CONNECTION& c, size_t index) {
    for (;;) {
      if (to_start_ <= 0) return false;
      to_start_--;
      c = CONNECTION();
      c.index = index;
      // Taken before the socket is created, so the latency covers connecting as well as the
      // answer.
      c.started = CLOCK::now();
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        result_.errors++;
        continue;
      }
      int rc = connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof(addr_));
      // EINPROGRESS is the usual result on a non-blocking socket; the outcome is read in handle
      // when the socket becomes writable.
      if (rc < 0 && errno != EINPROGRESS) {
        result_.errors++;
        close(c.fd);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = index;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
      return true;
    }
  }

  // True when the connection is over.
  bool handle(CONNECTION& c, uint32_t events) {
    if (!c.sent) {
      int err = 0;
      socklen_t len = sizeof(err);
      // Writability alone does not mean connected: a refused connection also wakes epoll, and
      // SO_ERROR holds the reason.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
        result_.errors++;
        return true;
      }
      // A partial send is counted as an error, not continued. MSG_NOSIGNAL turns a closed peer
      // into an error return, where SIGPIPE would end the process.
      if (send(c.fd, o_.request.data(), o_.request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(o_.request.size())) {
        result_.errors++;
        return true;
      }
      c.sent = true;
      epoll_event ev{};
      // Write interest has to be dropped here: a connected socket is nearly always writable, and
      // level-triggered epoll would keep waking the thread.
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c.index;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
      return false;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
      if (n > 0) {
        c.reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      // The answer is not complete yet. What has arrived stays in c.reply, and the next event
      // continues from there.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EINTR) continue;
      result_.errors++;
      return true;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(CLOCK::now() - c.started);
    // Measured up to the agent's close, not to the first byte. 32 bits of microseconds hold about
    // 71 minutes.
    result_.latencies_us.push_back(static_cast<uint32_t>(us.count()));
    // A wrong answer, including a close without any data, still has its latency recorded, so the
    // answered total includes the wrong ones.
    if (c.reply != expected_) result_.wrong++;
    return true;
  }

  // Held by reference: the options must outlive the worker, as the ones in main do.
  const OPTIONS& o_;
  sockaddr_in addr_;
  int connections_;
  long to_start_;
  std::string expected_;
  int epoll_ = -1;
  WORKER_RESULT result_;
};

void usage() {
  fprintf(stderr,
          "usage: yvn_load_client [--host A] [--port P] [--connections N] [--threads T]\n"
          "                       [--requests R] [--request TEXT] [--expect VALUE]\n");
  exit(2);
}

OPTIONS parse(int argc, char** argv) {
  OPTIONS o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Every option takes a value, so a name in last place is a usage error.
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = atoi(v);
    else if (a == "--connections")
      o.connections = atoi(v);
    else if (a == "--threads")
      o.threads = atoi(v);
    else if (a == "--requests")
      o.requests = atol(v);
    else if (a == "--request")
      o.request = std::string(v) + "\n";
    else if (a == "--expect")
      o.expect = v;
    else
      usage();
  }
  // With more threads than connections some workers would have no slot, and their share of the
  // requests would never be sent.
  if (o.connections < 1 || o.threads < 1 || o.threads > o.connections || o.requests < 1) usage();
  return o;
}

// User plus system time of the whole process, all threads included; main takes the difference of
// two readings.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS o = parse(argc, argv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  // Accepts only a numeric IPv4 address; a host name ends in the usage text.
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) usage();

  std::vector<std::unique_ptr<WORKER>> workers;
  for (int t = 0; t < o.threads; t++) {
    // The first threads take the remainder: 32 connections over 5 threads give 7, 7, 6, 6, 6.
    int conns = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    long reqs = o.requests / o.threads + (t < o.requests % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<WORKER>(o, addr, conns, reqs));
  }
  const double cpu_start = cpu_seconds();
  const auto started = CLOCK::now();
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(CLOCK::now() - started).count();
  const double cpu = cpu_seconds() - cpu_start;

  std::vector<uint32_t> all;
  long errors = 0, wrong = 0;
  for (auto& w : workers) {
    auto& r = w->result();
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    wrong += r.wrong;
  }
  std::sort(all.begin(), all.end());
  // Needs the sorted list. Of 200 latencies, p50 takes index 100 and p99 index 198; the minimum
  // keeps the index inside the list, and an empty list gives 0. Microseconds become milliseconds.
  auto pct = [&all](double p) -> double {
    if (all.empty()) return 0;
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return all[i] / 1000.0;
  };
  // The CPU share is an average per thread: 8 CPU seconds over 4 seconds with 4 threads print as
  // 50%.
  printf(
      "answered=%zu errors=%ld wrong=%ld seconds=%.3f rate=%.0f p50_ms=%.3f p99_ms=%.3f "
      "client_cpu_per_thread=%.0f%%\n",
      all.size(), errors, wrong, seconds, static_cast<double>(all.size()) / seconds, pct(0.50),
      pct(0.99), 100.0 * cpu / seconds / o.threads);
  return errors == 0 && wrong == 0 ? 0 : 1;
}
