// Fuzz target for what a TLS peer sends during and after the handshake, through the session's
// send and receive callbacks: the listener's way with a connection (the first-byte decision
// under the kinds it accepts, the client's first record collected before the session is set up,
// then the handshake of the server with pre-shared keys and certificates), and the client with a
// key or with certificates (a server hello, the server's certificate chain, its key exchange).
// Input: bits 0-1 of byte 0 pick the side (0 and 3: listener, 1: client with a key, 2: client
// with certificates), bits 2-4 are the kinds the listener accepts, byte 1 the largest piece one
// receive returns (0: no limit); the rest is what the peer sends. Before each piece a receive finds
// nothing yet, as a non-blocking socket would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include "yelvan_agent/listener_tls.h"
#include "yvntls/tls.h"

namespace {

struct FUZZ_TRANSPORT : TLS_TRANSPORT {
  const uint8_t* data;
  size_t size;
  size_t piece;
  size_t offset = 0;
  bool arrived = false;
  int reads_after_end = 0;

  FUZZ_TRANSPORT(const uint8_t* d, size_t n, size_t p) : data(d), size(n), piece(p) {}

  long send(const unsigned char*, size_t size_asked, int*) override {
    return static_cast<long>(size_asked);
  }
  long recv(unsigned char* buf, size_t asked, int*) override {
    if (offset == size) {
      // A session that keeps asking a closed peer would never end.
      if (++reads_after_end > 8) abort();
      return 0;
    }
    if (!arrived) {
      arrived = true;
      return TLS_IO_AGAIN;
    }
    arrived = false;
    size_t n = asked;
    if (0 != piece && n > piece) n = piece;
    if (n > size - offset) n = size - offset;
    std::memcpy(buf, data + offset, n);
    offset += n;
    return static_cast<long>(n);
  }
};

struct CONTEXTS {
  std::shared_ptr<const TLS_CONTEXT> server;
  std::shared_ptr<const TLS_CONTEXT> psk_client;
  std::shared_ptr<const TLS_CONTEXT> cert_client;
};

// The tests' certificates, made once into a directory of the fuzzer's own.
CONTEXTS make_contexts() {
  const std::string dir = "/tmp/yvn-fuzz-tls-" + std::to_string(getpid());
  const std::string command =
      "/usr/bin/python3 " YVN_SOURCE_DIR "/tests/libs/yvntls/make_certs.py " + dir;
  if (0 != std::system(command.c_str())) abort();
  TLS_SETTINGS s;
  s.psk_identity = "fuzz";
  s.psk_file = dir + "/psk.key";
  s.ca_file = dir + "/ca.crt";
  s.crl_file = dir + "/ca.crl";
  s.cert_file = dir + "/server.crt";
  s.key_file = dir + "/server.key";
  s.server_cert_subject = "O=Yelvan Tests,CN=server";
  std::string error;
  CONTEXTS c;
  c.server = tls_context_create(TLS_ROLE_SERVER, TLS_KIND_PSK | TLS_KIND_CERT, s, &error);
  c.psk_client = tls_context_create(TLS_ROLE_CLIENT, TLS_KIND_PSK, s, &error);
  c.cert_client = tls_context_create(TLS_ROLE_CLIENT, TLS_KIND_CERT, s, &error);
  std::system(("rm -rf " + dir).c_str());
  if (!c.server || !c.psk_client || !c.cert_client) abort();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CONTEXTS contexts = make_contexts();
  if (size < 2) return 0;
  const std::shared_ptr<const TLS_CONTEXT>* context = nullptr;
  switch (data[0] & 3) {
    case 1:
      context = &contexts.psk_client;
      break;
    case 2:
      context = &contexts.cert_client;
      break;
    default:
      context = &contexts.server;
      break;
  }
  FUZZ_TRANSPORT socket(data + 2, size - 2, data[1]);
  std::string hello;
  if (&contexts.server == context) {
    if (size < 3) return 0;
    const int accept = (data[0] >> 2) & 7;
    if (FIRST_BYTE_TLS != decide_first_byte(data[2], accept)) return 0;
    TLS_HELLO_READER reader;
    std::string error;
    TLS_STATUS read = TLS_WANT_READ;
    for (size_t steps = 0; TLS_WANT_READ == read && steps <= 2 * size + 4; steps++) {
      read = reader.read(socket, &error);
    }
    if (TLS_DONE != read) return 0;
    hello = reader.take();
  }
  TLS_REPLAY_TRANSPORT transport(socket, std::move(hello));
  TLS_SESSION session(*context, transport);
  TLS_STATUS status = TLS_WANT_READ;
  // Each step takes at least one piece or ends the session, so this bounds the steps.
  for (size_t steps = 0; steps <= 2 * size + 4; steps++) {
    status = session.handshake_step();
    if (TLS_DONE == status || TLS_FAILED == status) break;
  }
  if (TLS_DONE != status) return 0;
  char buf[512];
  size_t count = 0;
  for (size_t reads = 0; reads <= 2 * size + 4; reads++) {
    const TLS_STATUS read = session.read(buf, sizeof(buf), &count);
    if (TLS_CLOSED == read || TLS_FAILED == read) break;
  }
  return 0;
}
