// Load client for passive checks over TLS, as servers make them: every request on a connection of
// its own with a full handshake (no session resumption), then the request, the framed answer
// and the close. Several threads, each with one request in flight; reports the rate and the
// latency percentiles. --kind plain runs the same loop without TLS, for the plain rate of the
// same run.
// usage: yvn_tls_load_client --port P --kind plain|psk|cert --seconds S --threads T
//        [--psk-identity ID --psk-file F] [--ca F --cert F --key F]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvntls/tls.h"

namespace {

using CLOCK = std::chrono::steady_clock;

struct OPTIONS {
  int port = 10050;
  std::string kind = "plain";
  int seconds = 5;
  int threads = 4;
  TLS_SETTINGS tls;
};

const std::string REQUEST = "agent.ping\n";
const std::string EXPECTED =
    std::string(YVN_TCP_HEADER) + std::string("\x01\0\0\0\0\0\0\0", 8) + "1";

// One request on a new connection; true when the agent answered "1".
bool one_request(const OPTIONS& o, const std::shared_ptr<const TLS_CONTEXT>& context) {
  TCP_SOCKET sock;
  if (SUCCEED !=
      yvn_tcp_connect(sock, std::nullopt, "127.0.0.1", static_cast<uint16_t>(o.port), 10)) {
    return false;
  }
  std::string got;
  if (!context) {
    if (SUCCEED != yvn_tcp_send(sock, REQUEST, 0, 0)) return false;
    char buf[256];
    long n;
    while ((n = net_recv(sock.socket.get(), buf, sizeof(buf))) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  } else {
    TLS_SOCKET_TRANSPORT transport(sock.socket.get());
    TLS_SESSION session(context, transport);
    TCP_WAITER waiter;
    const TCP_DEADLINE deadline = TCP_DEADLINE::after_seconds(10);
    if (SUCCEED != session.handshake(sock.socket.get(), deadline, waiter) ||
        SUCCEED != session.write_all(sock.socket.get(), REQUEST, deadline, waiter)) {
      return false;
    }
    TLS_STREAM stream(session, sock,
                      TCP_RECV_LIMITS{.message_timeout = 10, .read_timeout = 0, .waiter = {}});
    char buf[256];
    int error = 0;
    long n;
    while ((n = stream.read(buf, sizeof(buf), &error)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  yvn_tcp_close(sock);
  return got == EXPECTED;
}

int usage() {
  std::fprintf(stderr,
               "usage: yvn_tls_load_client --port P --kind plain|psk|cert --seconds S --threads T "
               "[--psk-identity ID --psk-file F] [--ca F --cert F --key F]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  OPTIONS o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if ("--port" == name) {
      o.port = std::atoi(value.c_str());
    } else if ("--kind" == name) {
      o.kind = value;
    } else if ("--seconds" == name) {
      o.seconds = std::atoi(value.c_str());
    } else if ("--threads" == name) {
      o.threads = std::atoi(value.c_str());
    } else if ("--psk-identity" == name) {
      o.tls.psk_identity = value;
    } else if ("--psk-file" == name) {
      o.tls.psk_file = value;
    } else if ("--ca" == name) {
      o.tls.ca_file = value;
    } else if ("--cert" == name) {
      o.tls.cert_file = value;
    } else if ("--key" == name) {
      o.tls.key_file = value;
    } else {
      return usage();
    }
  }
  std::shared_ptr<const TLS_CONTEXT> context;
  if ("plain" != o.kind) {
    std::string error;
    context = tls_context_create(TLS_ROLE_CLIENT, tls_kind_by_name(o.kind), o.tls, &error);
    if (!context) {
      std::fprintf(stderr, "yvn_tls_load_client: %s\n", error.c_str());
      return 1;
    }
  }
  std::atomic<bool> running{true};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.threads));
  std::vector<long> failures(static_cast<size_t>(o.threads), 0);
  std::vector<std::thread> threads;
  const auto start = CLOCK::now();
  for (int t = 0; t < o.threads; t++) {
    threads.emplace_back([&, t] {
      while (running.load()) {
        const auto begin = CLOCK::now();
        if (one_request(o, context)) {
          latencies[static_cast<size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(CLOCK::now() - begin).count());
        } else {
          failures[static_cast<size_t>(t)]++;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  running = false;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(CLOCK::now() - start).count();
  std::vector<double> all;
  long failed = 0;
  for (size_t t = 0; t < latencies.size(); t++) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    failed += failures[t];
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("kind=%s requests=%zu failed=%ld rate=%.0f p50=%.3f p99=%.3f\n", o.kind.c_str(),
              all.size(), failed, static_cast<double>(all.size()) / elapsed, percentile(0.5),
              percentile(0.99));
  return 0 == failed ? 0 : 1;
}
