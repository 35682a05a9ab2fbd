// The TLS library: key files, contexts, and sessions over loopback sockets against independent
// peers (openssl's command line with pre-shared keys, Python's ssl with certificates), with the
// certificates the tests make with openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "native_peer.h"
#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvntls/tls.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// The openssl peers are started with this same identity unless a case passes another one, so a
// handshake between matching ends depends only on the key.
constexpr const char* PSK_IDENTITY = "test-psk";
// Lifetime given to a peer program. It is longer than the 10 seconds a handshake or a message may
// take here, so a single slow step hits the test's own limit before the peer is stopped.
constexpr int PEER_SECONDS = 20;

// The certificates of make_certs.py, made once for the whole run.
const std::string& certs() {
  // The initializer runs at the first call only, so the first test that needs a file pays for
  // making the certificates and the later ones share the directory.
  static const std::string dir = [] {
    const std::string d = native_peer::make_temp_dir("yvntls-test");
    // Keys stay only as long as the run.
    static const std::string to_remove = d;
    // std::atexit takes a plain function pointer, so the lambda may not capture and reads the path
    // from a static. That static is constructed before the handler is registered, so it is
    // destroyed only after the handler has run.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(native_peer::local_path(to_remove), ignored);
    });
    const bool made = native_peer::run(
        {"/usr/bin/python3", std::string(YVN_TLS_TEST_DIR) + "/make_certs.py", d}, 60);
    // This records a failure only in the test that came here first. The directory is still
    // returned, so later tests then fail on the files they miss.
    EXPECT_TRUE(made) << "make_certs.py failed";
    return d;
  }();
  return dir;
}
// A Linux path, for the arguments of peer programs and for the native_peer functions, which
// translate it themselves.
std::string cert(const std::string& name) { return certs() + "/" + name; }
// The same file as this build opens it, for TLS_SETTINGS and other calls into the library. Under
// Wine the two forms differ by the "Z:" prefix, so they must not be swapped.
std::string local(const std::string& name) { return native_peer::local_path(cert(name)); }
// The key goes into shell command lines and is searched for in error texts, so the line end of the
// file has to be cut off.
std::string psk_hex() {
  std::string hex = native_peer::read_file(cert("psk.key"));
  while (!hex.empty() && ('\n' == hex.back() || '\r' == hex.back())) hex.pop_back();
  return hex;
}

// Complete, valid settings for a pre-shared key. Tests of bad material start from these and spoil
// one field, so that a refusal can have only one cause.
TLS_SETTINGS psk_settings(const std::string& key_file = "psk.key") {
  TLS_SETTINGS s;
  s.psk_identity = PSK_IDENTITY;
  s.psk_file = local(key_file);
  return s;
}

// Takes the certificate and its key by a common base name and trusts the test CA, so "client"
// gives client.crt with client.key. No CRL and no expected issuer or subject is set; the tests
// that need them add them.
TLS_SETTINGS cert_settings(const std::string& name) {
  TLS_SETTINGS s;
  s.ca_file = local("ca.crt");
  s.cert_file = local(name + ".crt");
  s.key_file = local(name + ".key");
  return s;
}

// Returns the path in this build's form, unlike cert().
std::string write_temp(const std::string& name, const std::string& text) {
  const std::string path = cert(name);
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the path is returned. Binary mode keeps "\n" from becoming "\r\n" on Windows.
  std::ofstream(native_peer::local_path(path), std::ios::binary) << text;
  return native_peer::local_path(path);
}

// A port nothing listens on right now, for a peer that cannot say which one it took.
int free_port() {
  // Port 0 lets the system choose, and the chosen number is then read back from the listening
  // socket. The answer is -1 when listening fails.
  TCP_SOCKET probe;
  if (SUCCEED != yvn_tcp_listen(probe, "127.0.0.1", 0)) return -1;
  return yvn_tcp_listen_port(probe, 0);
}

TCP_DEADLINE seconds(int n) { return TCP_DEADLINE::after_seconds(n); }

// A client session of `context` on a fresh connection to 127.0.0.1:`port`.
struct CLIENT {
  // The order of these members matters: they are destroyed in reverse, so the session goes before
  // the transport it refers to, and the transport before the socket whose handle it was given.
  TCP_SOCKET sock;
  std::unique_ptr<TLS_SOCKET_TRANSPORT> transport;
  std::unique_ptr<TLS_SESSION> session;
  TCP_WAITER waiter;

  // When the connection fails, transport and session stay null, and handshake() then answers FAIL.
  CLIENT(std::shared_ptr<const TLS_CONTEXT> context, int port) {
    if (SUCCEED !=
        yvn_tcp_connect(sock, std::nullopt, "127.0.0.1", static_cast<uint16_t>(port), 5)) {
      return;
    }
    transport = std::make_unique<TLS_SOCKET_TRANSPORT>(sock.socket.get());
    session = std::make_unique<TLS_SESSION>(std::move(context), *transport);
  }
  int handshake(int limit = 10) {
    if (!session) return FAIL;
    return session->handshake(sock.socket.get(), seconds(limit), waiter);
  }
  // Sends a line and reads what comes back up to the peer's line feed or close.
  std::string exchange(const std::string& line) {
    if (SUCCEED != session->write_all(sock.socket.get(), line, seconds(10), waiter)) return "";
    TLS_STREAM stream(*session, sock,
                      TCP_RECV_LIMITS{.message_timeout = 10, .read_timeout = 0, .waiter = {}});
    // Collects until the last byte received is a line feed, or until a read gives 0 or less.
    // Stopping at the line feed matters with a peer that keeps the connection open, where one more
    // read would wait for the message timeout. After an error, what came before it is still
    // returned.
    std::string got;
    char buf[256];
    int error = 0;
    long n;
    while ((n = stream.read(buf, sizeof(buf), &error)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      if ('\n' == got.back()) break;
    }
    return got;
  }
};

// One connection accepted on 127.0.0.1, served by a server session of `context` in a thread of
// its own: the handshake, one line read, `reply` written, close_notify.
struct SERVER {
  TCP_SOCKET listener;
  // Set before the thread starts, so it may be read at once; -1 means that listening failed and
  // that no thread was started.
  int port = -1;
  std::thread thread;
  // From here on the members are written by the thread without a lock, so a test may read them
  // only after join(). Until a handshake has succeeded, kind and request keep their empty values.
  int handshake_rc = FAIL;
  int kind = 0;
  std::string error;
  std::string request;

  SERVER(std::shared_ptr<const TLS_CONTEXT> context, std::string reply, int limit = 10) {
    if (SUCCEED != yvn_tcp_listen(listener, "127.0.0.1", 0)) return;
    port = yvn_tcp_listen_port(listener, 0);
    // Context and reply are captured by value because the thread outlives the constructor's
    // parameters. The captured this means that a SERVER must stay where it was constructed while
    // the thread runs.
    thread = std::thread([this, context, reply, limit] {
      // The accepted connection is served through the same TCP_SOCKET that listens: after
      // yvn_tcp_accept its socket member is the connection, and yvn_tcp_close_accepted ends that
      // one.
      TCP_SOCKET& sock = listener;
      if (SUCCEED != yvn_tcp_accept(sock)) return;
      TLS_SOCKET_TRANSPORT transport(sock.socket.get());
      TLS_SESSION session(context, transport);
      TCP_WAITER waiter;
      handshake_rc = session.handshake(sock.socket.get(), seconds(limit), waiter);
      // Copied out before the branch, since the session is local to the thread and its text would
      // be gone by the time a test looks at it.
      error = session.last_error();
      if (SUCCEED != handshake_rc) {
        yvn_tcp_close_accepted(sock);
        return;
      }
      kind = session.kind();
      TLS_STREAM stream(session, sock,
                        TCP_RECV_LIMITS{.message_timeout = 10, .read_timeout = 0, .waiter = {}});
      char buf[256];
      int err = 0;
      long n;
      while ((n = stream.read(buf, sizeof(buf), &err)) > 0) {
        request.append(buf, static_cast<size_t>(n));
        if ('\n' == request.back()) break;
      }
      session.write_all(sock.socket.get(), reply, seconds(10), waiter);
      // Sent after the reply and before the socket is closed, so that the peer can tell an orderly
      // end from a connection cut short.
      session.close_notify();
      yvn_tcp_close_accepted(sock);
    });
  }
  // Destroying a std::thread that is still joinable ends the program, and a failed ASSERT leaves a
  // test before its own join(). The check in join() makes the second call harmless when a test has
  // already joined.
  ~SERVER() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// The kinds are a bit mask, so one context can accept several. A refusal is recorded here together
// with the library's reason, which the caller would not see.
std::shared_ptr<const TLS_CONTEXT> make_context(TLS_ROLE role, int kinds,
                                                const TLS_SETTINGS& settings) {
  std::string error;
  auto context = tls_context_create(role, kinds, settings, &error);
  EXPECT_NE(nullptr, context) << error;
  return context;
}

// A list becomes the OR of its kinds, so "cert,cert" equals "cert". One bad element turns the
// whole list into 0: "psk," fails on its empty last element and "psk,tls" on the unknown name.
// Names are matched with their case, hence 0 for "PSK".
TEST(TlsKinds, NamesAndLists) {
  EXPECT_EQ(TLS_KIND_UNENCRYPTED, tls_kind_by_name("unencrypted"));
  EXPECT_EQ(TLS_KIND_PSK, tls_kind_by_name("psk"));
  EXPECT_EQ(TLS_KIND_CERT, tls_kind_by_name("cert"));
  struct {
    const char* list;
    int kinds;
  } cases[] = {
      {"unencrypted", TLS_KIND_UNENCRYPTED},
      {"psk,cert", TLS_KIND_PSK | TLS_KIND_CERT},
      {"unencrypted,psk,cert", TLS_KIND_UNENCRYPTED | TLS_KIND_PSK | TLS_KIND_CERT},
      {"cert,cert", TLS_KIND_CERT},
      {"PSK", 0},
      {"psk,", 0},
      {"", 0},
      {"psk,tls", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kinds, tls_kinds_by_list(c.list)) << c.list;
}

// Two hexadecimal digits make one byte, so 32 digits give 16 bytes and 64 give 32. White space
// around the key is accepted, but a space between digits is not. The "secret" row has exactly 32
// characters, so it is refused for what they are and not for their number.
TEST(TlsPsk, DecodesHexadecimalKeysOfAllowedLengths) {
  const std::string k32(32, 'a');
  struct {
    std::string text;
    size_t bytes;  // 0: refused
    const char* reason;
  } cases[] = {
      {k32, 16, ""},
      {"  " + std::string(64, 'F') + "\r\n", 32, ""},
      {"0123456789abcdefABCDEF0123456789", 16, ""},
      {std::string(30, 'a'), 0, "fewer than 128 bits (32 hexadecimal digits)"},
      {std::string(66, 'a'), 0, "more than 256 bits (64 hexadecimal digits)"},
      {std::string(33, 'a'), 0, "odd number"},
      {k32.substr(0, 16) + " " + k32.substr(16), 0, "other than hexadecimal"},
      {"secretsecretsecretsecretsecretse", 0, "other than hexadecimal"},
      {"", 0, "fewer than"},
  };
  for (const auto& c : cases) {
    TLS_SECRET key;
    std::string error;
    const int rc = tls_decode_psk(
        {reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size()}, &key, &error);
    if (0 == c.bytes) {
      EXPECT_EQ(FAIL, rc) << c.text;
      EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
      // The reason never repeats what the file holds.
      EXPECT_EQ(std::string::npos, error.find("secret")) << error;
    } else {
      ASSERT_EQ(SUCCEED, rc) << c.text << ": " << error;
      EXPECT_EQ(c.bytes, key.size());
    }
  }
  TLS_SECRET key;
  std::string error;
  // 8 digits and 24 zeros make the shortest key allowed, 16 bytes. The first four bytes show that
  // the high digit of each pair comes first and that upper and lower case may be mixed.
  const std::string text = "00ff10Ab" + std::string(24, '0');
  ASSERT_EQ(SUCCEED,
            tls_decode_psk({reinterpret_cast<const unsigned char*>(text.data()), text.size()}, &key,
                           &error));
  EXPECT_EQ(0x00, key.data()[0]);
  EXPECT_EQ(0xff, key.data()[1]);
  EXPECT_EQ(0x10, key.data()[2]);
  EXPECT_EQ(0xab, key.data()[3]);
}

// Each case takes working settings and breaks one thing, then expects no context and an error
// holding the given fragment. The lambdas are called on the spot, so the table holds finished
// settings; those that use the local paths capture by reference.
TEST(TlsContext, RefusesMissingAndBadMaterialNamingTheFile) {
  const std::string missing = local("no-such-file");
  // 30 digits are 120 bits, just under the 128 required, and an even number, so the length is the
  // only thing to complain about.
  const std::string short_key = write_temp("short.psk", std::string(30, 'a') + "\n");
  const std::string garbage = write_temp("garbage.crt", "-----BEGIN CERTIFICATE-----\nxx\n");
  struct {
    const char* what;
    TLS_ROLE role;
    int kind;
    TLS_SETTINGS settings;
    std::string error;
  } cases[] = {
      {"no identity", TLS_ROLE_CLIENT, TLS_KIND_PSK,
       [] {
         TLS_SETTINGS s = psk_settings();
         s.psk_identity.reset();
         return s;
       }(),
       "TLSPSKIdentity is needed"},
      {"no key file", TLS_ROLE_SERVER, TLS_KIND_PSK,
       [] {
         TLS_SETTINGS s = psk_settings();
         s.psk_file.reset();
         return s;
       }(),
       "TLSPSKFile is needed"},
      {"missing key file", TLS_ROLE_CLIENT, TLS_KIND_PSK,
       [&] {
         TLS_SETTINGS s = psk_settings();
         s.psk_file = missing;
         return s;
       }(),
       "cannot read \"" + missing + "\""},
      {"short key", TLS_ROLE_CLIENT, TLS_KIND_PSK,
       [&] {
         TLS_SETTINGS s = psk_settings();
         s.psk_file = short_key;
         return s;
       }(),
       "invalid pre-shared key in \"" + short_key + "\": it holds fewer than 128 bits"},
      {"no CA", TLS_ROLE_CLIENT, TLS_KIND_CERT,
       [] {
         TLS_SETTINGS s = cert_settings("client");
         s.ca_file.reset();
         return s;
       }(),
       "TLSCAFile is needed"},
      {"missing CA file", TLS_ROLE_SERVER, TLS_KIND_CERT,
       [&] {
         TLS_SETTINGS s = cert_settings("server");
         s.ca_file = missing;
         return s;
       }(),
       "cannot read \"" + missing + "\""},
      {"bad certificate", TLS_ROLE_SERVER, TLS_KIND_CERT,
       [&] {
         TLS_SETTINGS s = cert_settings("server");
         s.cert_file = garbage;
         return s;
       }(),
       "cannot load the certificate from \"" + garbage + "\""},
      {"key of another certificate", TLS_ROLE_CLIENT, TLS_KIND_CERT,
       [] {
         // Both files are valid by themselves; only the pair is wrong, so the error has to come
         // from comparing the key with the certificate.
         TLS_SETTINGS s = cert_settings("server");
         s.key_file = local("client.key");
         return s;
       }(),
       "the private key of \"" + local("client.key") + "\" is not the key of the certificate"},
      {"missing CRL", TLS_ROLE_CLIENT, TLS_KIND_CERT,
       [&] {
         TLS_SETTINGS s = cert_settings("client");
         s.crl_file = missing;
         return s;
       }(),
       "cannot read \"" + missing + "\""},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(nullptr, tls_context_create(c.role, c.kind, c.settings, &error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
    // An empty string is found at position 0 of any text, so without this check an unreadable key
    // file would make the next line report a key in the message.
    ASSERT_FALSE(psk_hex().empty());
    EXPECT_EQ(std::string::npos, error.find(psk_hex())) << c.what;
  }
}

#ifndef _WIN32
// The answers are 0 for a file only its owner may read, 1 for one that others may read, with the
// reason in how, and -1 for a file that cannot be examined. The modes are set explicitly, so the
// umask of the test run plays no part.
TEST(TlsKeyFile, ExposedWhenOthersMayReadIt) {
  const std::string path = write_temp("mode.psk", psk_hex());
  std::string how;
  chmod(path.c_str(), 0600);
  EXPECT_EQ(0, tls_key_file_exposed(path, &how));
  chmod(path.c_str(), 0644);
  EXPECT_EQ(1, tls_key_file_exposed(path, &how));
  EXPECT_NE(std::string::npos, how.find("644")) << how;
  EXPECT_EQ(-1, tls_key_file_exposed(local("no-such-file"), &how));
}
#else
// Wine builds a file's access list from its Linux mode bits: the test sets them from Linux and
// reads the list through the Win32 calls of the real code.
TEST(TlsKeyFile, ExposedWhenTheAccessListLetsEveryoneRead) {
  // The returned path is dropped on purpose: chmod runs in a Linux shell and needs the form of
  // cert(), while the library is given the form of local().
  write_temp("acl.psk", psk_hex());
  const std::string path = cert("acl.psk");
  std::string how;
  ASSERT_TRUE(native_peer::shell("chmod 600 " + path, 10, true));
  EXPECT_EQ(0, tls_key_file_exposed(local("acl.psk"), &how)) << how;
  ASSERT_TRUE(native_peer::shell("chmod 644 " + path, 10, true));
  EXPECT_EQ(1, tls_key_file_exposed(local("acl.psk"), &how));
  EXPECT_NE(std::string::npos, how.find("Everyone")) << how;
  EXPECT_EQ(-1, tls_key_file_exposed(local("no-such-file"), &how));
}
#endif

// openssl s_server with the key, answering each line reversed; the test's client connects once.
struct OPENSSL_PSK_SERVER {
  // Must be declared before out, whose initializer uses the port: members are initialized in the
  // order of their declaration.
  int port = free_port();
  std::string out = cert("s_server-" + std::to_string(port) + ".out");

  explicit OPENSSL_PSK_SERVER(const std::string& key_hex,
                              const std::string& identity = PSK_IDENTITY) {
    // Started without waiting, because the server has to be running while the test connects. The
    // exec replaces the shell with openssl, so timeout acts on the server itself and not on a
    // shell in front of it.
    native_peer::shell("exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                           " -naccept 1 -nocert -psk " + key_hex + " -psk_identity " + identity +
                           " -rev >" + out + " 2>&1",
                       PEER_SECONDS, false);
    // openssl prints ACCEPT once it listens; a connection tried earlier could be refused. The
    // result is not checked, so a server that never came up shows as a failed handshake in the
    // test.
    native_peer::wait_for_file(out, "ACCEPT");
  }
};

TEST(TlsPskClient, TalksToOpensslServer) {
  OPENSSL_PSK_SERVER peer(psk_hex());
  CLIENT client(make_context(TLS_ROLE_CLIENT, TLS_KIND_PSK, psk_settings()), peer.port);
  ASSERT_EQ(SUCCEED, client.handshake()) << client.session->last_error();
  EXPECT_EQ(TLS_KIND_PSK, client.session->kind());
  // With -rev the server turns the text of the line around and leaves the line feed at its end,
  // which is where exchange() stops reading.
  EXPECT_EQ("olleh\n", client.exchange("hello\n"));
}

TEST(TlsPskClient, WrongKeyFailsTheHandshake) {
  // 64 digits make a well-formed 32-byte key and the identity is the right one, so the handshake
  // can fail only because the two keys differ.
  const std::string other_key(64, 'c');
  struct {
    std::string key;
    std::string identity;
  } cases[] = {{other_key, PSK_IDENTITY}};
  for (const auto& c : cases) {
    OPENSSL_PSK_SERVER peer(c.key, c.identity);
    CLIENT client(make_context(TLS_ROLE_CLIENT, TLS_KIND_PSK, psk_settings()), peer.port);
    EXPECT_EQ(FAIL, client.handshake()) << c.identity;
    EXPECT_NE(std::string::npos, client.session->last_error().find("TLS handshake failed: "))
        << client.session->last_error();
  }
}

// A server taking both kinds serves openssl s_client with the key.
TEST(TlsPskServer, ServesOpensslClient) {
  TLS_SETTINGS settings = cert_settings("server");
  settings.psk_identity = PSK_IDENTITY;
  settings.psk_file = local("psk.key");
  SERVER server(make_context(TLS_ROLE_SERVER, TLS_KIND_PSK | TLS_KIND_CERT, settings), "pong\n");
  ASSERT_GT(server.port, 0);
  const std::string out = cert("s_client-" + std::to_string(server.port) + ".out");
  // s_client's exit status says nothing here: it reports the server's close as a failure.
  native_peer::shell(("printf 'agent.ping\\n' | openssl s_client -connect 127.0.0.1:" +
                      std::to_string(server.port) + " -psk " + psk_hex() + " -psk_identity " +
                      PSK_IDENTITY + " -quiet >" + out + " 2>/dev/null"),
                     PEER_SECONDS, true);
  server.join();
  EXPECT_EQ(SUCCEED, server.handshake_rc) << server.error;
  EXPECT_EQ(TLS_KIND_PSK, server.kind);
  EXPECT_EQ("agent.ping\n", server.request);
  EXPECT_EQ("pong\n", native_peer::read_file(out));
}

// One case has the known identity with another key, the other the right key under an unknown
// identity. Both must end in a failed handshake, with no byte of the request handed on.
TEST(TlsPskServer, RefusesClientWithWrongKeyOrIdentity) {
  struct {
    std::string key;
    std::string identity;
  } cases[] = {{std::string(64, 'd'), PSK_IDENTITY}, {psk_hex(), "someone-else"}};
  for (const auto& c : cases) {
    SERVER server(make_context(TLS_ROLE_SERVER, TLS_KIND_PSK, psk_settings()), "pong\n");
    native_peer::shell("printf 'agent.ping\\n' | openssl s_client -connect 127.0.0.1:" +
                           std::to_string(server.port) + " -psk " + c.key + " -psk_identity " +
                           c.identity + " -quiet >/dev/null 2>&1",
                       PEER_SECONDS, true);
    server.join();
    EXPECT_EQ(FAIL, server.handshake_rc) << c.identity;
    EXPECT_NE(std::string::npos, server.error.find("TLS handshake failed: ")) << server.error;
    EXPECT_TRUE(server.request.empty());
  }
}

// Python's ssl server presenting `name`.crt and asking for a client certificate from ca.crt.
struct PYTHON_SERVER {
  std::string port_file;
  std::string out;
  int port = -1;

  explicit PYTHON_SERVER(const std::string& name) {
    // Numbers the files of each peer. The same certificate is served in several cases, and a port
    // file left by an earlier one would satisfy the wait below at once with a port that is no
    // longer served.
    static int count = 0;
    const std::string base = cert("py-server-" + std::to_string(++count));
    port_file = base + ".port";
    out = base + ".out";
    // start() does not wait and sets no limit, so timeout is put in front here.
    native_peer::start({"/usr/bin/timeout", std::to_string(PEER_SECONDS), "/usr/bin/python3",
                        std::string(YVN_TLS_TEST_DIR) + "/tls_peer.py", "server", port_file,
                        cert(name + ".crt"), cert(name + ".key"), cert("ca.crt"), out});
    // The peer reports its port through this file. When nothing arrives in time port stays -1,
    // which the test checks before it connects.
    const std::string text = native_peer::wait_for_file(port_file);
    if (!text.empty()) port = std::stoi(text);
  }
};

// The "other" certificate passes the CA check and is refused for its subject alone. Names are
// compared whole: "CN=Test CA" does not match "O=Yelvan Tests,CN=Test CA", although it is the end
// of it.
TEST(TlsCertClient, ChecksTheServersCertificate) {
  struct {
    const char* server_cert;
    const char* issuer;
    const char* subject;
    const char* error;  // nullptr: the exchange works
  } cases[] = {
      {"server", nullptr, nullptr, nullptr},
      {"server", "O=Yelvan Tests,CN=Test CA", "O=Yelvan Tests,CN=server", nullptr},
      {"expired", nullptr, nullptr, "The certificate validity has expired"},
      {"revoked", nullptr, nullptr, "The certificate has been revoked (is on a CRL)"},
      {"rogue", nullptr, nullptr, "The certificate is not correctly signed by the trusted CA"},
      {"other", nullptr, "O=Yelvan Tests,CN=server",
       "certificate subject \"O=Yelvan Tests,CN=other\" is not \"O=Yelvan Tests,CN=server\""},
      {"server", "CN=Test CA", nullptr,
       "certificate issuer \"O=Yelvan Tests,CN=Test CA\" is not \"CN=Test CA\""},
  };
  for (const auto& c : cases) {
    PYTHON_SERVER peer(c.server_cert);
    ASSERT_GT(peer.port, 0) << c.server_cert;
    TLS_SETTINGS settings = cert_settings("client");
    // Set in each case, so the accepted certificates also show that a loaded CRL refuses only what
    // it lists.
    settings.crl_file = local("ca.crl");
    // A null leaves the setting unset, and then the name is not compared.
    if (c.issuer) settings.server_cert_issuer = c.issuer;
    if (c.subject) settings.server_cert_subject = c.subject;
    CLIENT client(make_context(TLS_ROLE_CLIENT, TLS_KIND_CERT, settings), peer.port);
    const int rc = client.handshake();
    if (nullptr == c.error) {
      ASSERT_EQ(SUCCEED, rc) << client.session->last_error();
      EXPECT_EQ(TLS_KIND_CERT, client.session->kind());
      EXPECT_EQ("gnip.tnega\n", client.exchange("agent.ping\n"));
      // The server saw the client's certificate.
      EXPECT_EQ("OK commonName=client,organizationName=Yelvan Tests",
                native_peer::wait_for_file(peer.out, "OK"));
    } else {
      EXPECT_EQ(FAIL, rc) << c.server_cert;
      const std::string& error = client.session->last_error();
      EXPECT_NE(std::string::npos,
                error.find("TLS handshake failed: certificate verification failed: "))
          << error;
      EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
  }
}

// Python's ssl client checking the server against ca.crt, with `name`.crt as its own (or none).
std::string python_client(int port, const std::string& name) {
  static int count = 0;
  const std::string out = cert("py-client-" + std::to_string(++count) + ".out");
  // The outcome is read from the file and not from the exit status, since a refused client is an
  // expected result in half the tests' cases. A "-" tells the script to present no certificate.
  native_peer::run({"/usr/bin/python3", std::string(YVN_TLS_TEST_DIR) + "/tls_peer.py", "client",
                    std::to_string(port), cert("ca.crt"), name.empty() ? "-" : cert(name + ".crt"),
                    name.empty() ? "-" : cert(name + ".key"), "agent.ping", out},
                   PEER_SECONDS);
  return native_peer::read_file(out);
}

// The server's error names the cause, while the client is only required to report some ERROR. For
// the client without a certificate just the general prefix is compared. A served client writes "OK
// " and the reply, so "1\n" comes back as "OK 1\n".
TEST(TlsCertServer, RequiresAClientCertificateFromTheCa) {
  struct {
    const char* client_cert;  // "": none
    const char* error;        // nullptr: served
  } cases[] = {
      {"client", nullptr},
      {"", "TLS handshake failed: "},
      {"expired", "The certificate validity has expired"},
      {"revoked", "The certificate has been revoked"},
      {"rogue", "The certificate is not correctly signed by the trusted CA"},
  };
  for (const auto& c : cases) {
    TLS_SETTINGS settings = cert_settings("server");
    settings.crl_file = local("ca.crl");
    SERVER server(make_context(TLS_ROLE_SERVER, TLS_KIND_CERT, settings), "1\n");
    const std::string got = python_client(server.port, c.client_cert);
    server.join();
    if (nullptr == c.error) {
      EXPECT_EQ(SUCCEED, server.handshake_rc) << server.error;
      EXPECT_EQ(TLS_KIND_CERT, server.kind);
      EXPECT_EQ("agent.ping\n", server.request);
      EXPECT_EQ("OK 1\n", got);
    } else {
      EXPECT_EQ(FAIL, server.handshake_rc) << c.client_cert;
      EXPECT_NE(std::string::npos, server.error.find(c.error)) << server.error;
      EXPECT_TRUE(server.request.empty());
      EXPECT_TRUE(got.starts_with("ERROR")) << got;
    }
  }
}

// A scripted peer: its bytes in pieces, nothing yet before each piece, then its close.
struct SCRIPTED : TLS_TRANSPORT {
  // No piece may be empty: recv() would return 0 for it, which reads as the peer's close.
  std::vector<std::string> pieces;
  size_t next = 0;
  bool waited = false;
  long send(const unsigned char*, size_t size, int*) override { return static_cast<long>(size); }
  long recv(unsigned char* data, size_t size, int*) override {
    if (next == pieces.size()) return 0;
    // Each piece is announced by one TLS_IO_AGAIN. The flag is cleared only when a piece is used
    // up, so a piece taken in several small reads makes the reader wait once and not before each
    // read.
    if (!waited) {
      waited = true;
      return TLS_IO_AGAIN;
    }
    std::string& piece = pieces[next];
    const size_t n = std::min(size, piece.size());
    std::memcpy(data, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) {
      next++;
      waited = false;
    }
    return static_cast<long>(n);
  }
};

std::string record(size_t body) {
  // A five-byte header whose last two bytes are the body length, high byte first: for 300 they are
  // 0x01 and 0x2c, and the whole record has 305 bytes. The casts are needed because a size_t may
  // not be narrowed inside braces.
  std::string r = {0x16, 0x03, 0x01, static_cast<char>(body >> 8), static_cast<char>(body & 0xff)};
  return r + std::string(body, 'h');
}

TEST(TlsHelloReader, TakesTheWholeFirstRecordAndNoMore) {
  struct {
    std::vector<std::string> pieces;
    TLS_STATUS result;
    std::string taken;  // when TLS_DONE
  } cases[] = {
      {{record(10)}, TLS_DONE, record(10)},
      // In pieces, and what follows the record stays unread.
      {{record(300).substr(0, 2), record(300).substr(2, 100), record(300).substr(102) + "next"},
       TLS_DONE,
       record(300)},
      {{record(0)}, TLS_DONE, record(0)},
      // A header announcing more than a record holds is taken as it is, for the session to refuse.
      {{record(0).substr(0, 3) + "\xff\xff"}, TLS_DONE, record(0).substr(0, 3) + "\xff\xff"},
      // The peer closes in the middle.
      {{record(300).substr(0, 50)}, TLS_FAILED, ""},
  };
  for (auto& c : cases) {
    SCRIPTED peer;
    // A copy, because recv() eats its pieces; the originals are needed below to build the expected
    // stream.
    peer.pieces = c.pieces;
    TLS_HELLO_READER reader;
    std::string error;
    TLS_STATUS status = TLS_WANT_READ;
    int waits = 0;
    // The bound ends the loop if the reader never finishes; the status would then still be
    // TLS_WANT_READ and fail the comparison.
    for (int i = 0; i < 100 && TLS_WANT_READ == status; i++) {
      status = reader.read(peer, &error);
      if (TLS_WANT_READ == status) waits++;
    }
    ASSERT_EQ(c.result, status) << error;
    EXPECT_GT(waits, 0);
    if (TLS_DONE == status) {
      const std::string taken = reader.take();
      EXPECT_EQ(c.taken, taken);
      // What the reader took comes first through the replay, then the rest of the peer.
      TLS_REPLAY_TRANSPORT replay(peer, taken);
      std::string all;
      unsigned char buf[64];
      int err = 0;
      // The buffer is smaller than the larger records, so the replay must hand out what was taken
      // over several reads: 305 bytes need at least five of 64. A negative result means nothing
      // yet and is tried again. Comparing with all pieces joined shows that no byte is lost,
      // doubled or moved, "next" included.
      for (int i = 0; i < 1000; i++) {
        const long n = replay.recv(buf, sizeof(buf), &err);
        if (0 == n) break;
        if (n > 0) all.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
      std::string rest;
      for (const std::string& p : c.pieces) rest += p;
      EXPECT_EQ(rest, all);
    } else {
      EXPECT_EQ("TLS handshake failed: connection closed by the peer", error);
    }
  }
}

// A peer that connects and says nothing holds a handshake only until its deadline.
TEST(TlsHandshake, DeadlineEndsAStalledHandshake) {
  // The last argument cuts the handshake limit from 10 seconds to 1. The bound of 5 seconds below
  // leaves room for a slow machine and still lies under the default limit.
  SERVER server(make_context(TLS_ROLE_SERVER, TLS_KIND_PSK, psk_settings()), "", 1);
  TCP_SOCKET silent;
  ASSERT_EQ(SUCCEED, yvn_tcp_connect(silent, std::nullopt, "127.0.0.1",
                                     static_cast<uint16_t>(server.port), 5));
  const auto start = std::chrono::steady_clock::now();
  server.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(FAIL, server.handshake_rc);
  EXPECT_NE(std::string::npos, server.error.find("TLS handshake failed: ")) << server.error;
  EXPECT_LT(took, std::chrono::seconds(5));
  yvn_tcp_close(silent);
}

// Both ends in one thread, each step taken only when it can go on: what a poll loop does.
TEST(TlsHandshake, StepsWithoutWaiting) {
  auto server_context = make_context(TLS_ROLE_SERVER, TLS_KIND_PSK, psk_settings());
  auto client_context = make_context(TLS_ROLE_CLIENT, TLS_KIND_PSK, psk_settings());
  TCP_SOCKET listener;
  ASSERT_EQ(SUCCEED, yvn_tcp_listen(listener, "127.0.0.1", 0));
  TCP_SOCKET client_sock;
  // The system completes the connection from the listen queue, so connecting before accepting does
  // not block, and one thread can play both sides.
  ASSERT_EQ(SUCCEED, yvn_tcp_connect(client_sock, std::nullopt, "127.0.0.1",
                                     static_cast<uint16_t>(yvn_tcp_listen_port(listener, 0)), 5));
  ASSERT_EQ(SUCCEED, yvn_tcp_accept(listener));
  // Made only after the accept, because from then on the listener's socket member is the accepted
  // connection.
  TLS_SOCKET_TRANSPORT server_io(listener.socket.get());
  TLS_SOCKET_TRANSPORT client_io(client_sock.socket.get());
  TLS_SESSION server(server_context, server_io);
  TLS_SESSION client(client_context, client_io);
  TLS_STATUS s = TLS_WANT_READ;
  TLS_STATUS c = TLS_WANT_READ;
  int rounds = 0;
  for (; rounds < 100 && (TLS_DONE != s || TLS_DONE != c); rounds++) {
    // The client goes first since it opens the handshake. A side that is done is not stepped again
    // while the other one catches up.
    if (TLS_DONE != c) c = client.handshake_step();
    if (TLS_DONE != s) s = server.handshake_step();
    ASSERT_NE(TLS_FAILED, c) << client.last_error();
    ASSERT_NE(TLS_FAILED, s) << server.last_error();
    if (TLS_DONE != s || TLS_DONE != c) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(TLS_DONE, s);
  ASSERT_EQ(TLS_DONE, c);
  // More than one round: the steps really gave back control while waiting for the other side.
  EXPECT_GT(rounds, 1);
  TCP_WAITER waiter;
  // The request in two records: a read takes both once they have come, as from a socket.
  ASSERT_EQ(SUCCEED, client.write_all(client_sock.socket.get(), "agent.", seconds(5), waiter));
  ASSERT_EQ(SUCCEED, client.write_all(client_sock.socket.get(), "ping\n", seconds(5), waiter));
  // Gives both records time to arrive. If the read came between them it could return only the 6
  // bytes of "agent." instead of the 11 expected.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Without receive limits a read does not wait: it returns TCP_STREAM_AGAIN when nothing has
  // come, and the caller decides when to try again.
  TLS_STREAM stream(server, listener, std::nullopt);
  char buf[64];
  int error = 0;
  long n = TCP_STREAM_AGAIN;
  for (int i = 0; i < 1000 && TCP_STREAM_AGAIN == n; i++) {
    n = stream.read(buf, sizeof(buf), &error);
    if (TCP_STREAM_AGAIN == n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(11, n);
  EXPECT_EQ("agent.ping\n", std::string(buf, 11));
  // The connection is still open and its data used up, so the answer must be "again" and not the 0
  // that stands for a close.
  EXPECT_EQ(TCP_STREAM_AGAIN, stream.read(buf, sizeof(buf), &error));
  client.close_notify();
  for (int i = 0; i < 1000 && TCP_STREAM_AGAIN == n; i++) {
    n = stream.read(buf, sizeof(buf), &error);
  }
  yvn_tcp_close(client_sock);
}

}  // namespace
