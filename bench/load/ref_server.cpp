// Reference server for the load client: the least a passive-check server can do. Each of T
// threads accepts a connection, reads up to the line feed, answers the fixed frame of the value
// "1" and closes. Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr char ANSWER[] = {'Y', 'V', 'N', 'D', 1, 1, 0, 0, 0, 0, 0, 0, 0, '1'};

void serve(int listening) {
  char buf[2048];
  for (;;) {
    int fd = accept(listening, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("accept");
      return;
    }
    size_t got = 0;
    while (got < sizeof(buf)) {
      ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (memchr(buf, '\n', got) != nullptr) break;
    }
    send(fd, ANSWER, sizeof(ANSWER), MSG_NOSIGNAL);
    close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: yvn_ref_server <port> <threads>\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listening, SOMAXCONN) != 0) {
    perror("bind/listen");
    return 1;
  }
  printf("listening on 127.0.0.1:%d with %d threads\n", port, threads);
  fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back(serve, listening);
  // Ends with SIGINT or SIGTERM (default action).
  for (auto& t : pool) t.join();
  return 0;
}
