// TLS over the agent's sockets: the settings of both directions, a context per direction made once
// at start (keys and certificates read once, then shared read-only by every thread), and
// sessions over one connection each, driven step by step by a poll loop or bounded by a deadline.
// The library logs nothing; failures leave a text in the session or in the caller's string, and
// no text ever holds key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "yvncomms/comms.h"

// Kinds of connection, as bits: TLSConnect names one, TLSAccept a set.
constexpr int TLS_KIND_UNENCRYPTED = 1;
constexpr int TLS_KIND_PSK = 2;
constexpr int TLS_KIND_CERT = 4;

// The kind named by "unencrypted", "psk" or "cert" (exactly), or 0.
int tls_kind_by_name(std::string_view name);
// The name of one kind ("unencrypted", "psk", "cert"), or "unknown".
const char* tls_kind_name(int kind);
// The kinds of a comma-separated list of names (spaces around the commas already removed), or 0
// when a name is unknown or empty.
int tls_kinds_by_list(std::string_view list);

// A pre-shared key holds at least 128 bits and at most 256 (what the TLS library takes).
constexpr size_t TLS_PSK_MIN_BYTES = 16;
constexpr size_t TLS_PSK_MAX_BYTES = 32;
// Identities are sent in the clear at every handshake; the TLS library takes this many bytes.
constexpr size_t TLS_PSK_IDENTITY_MAX = 128;

// The files and names the kinds need. Which are needed is the caller's check: the context
// creation fails with a message naming what is missing.
struct TLS_SETTINGS {
  std::optional<std::string> psk_identity;
  std::optional<std::string> psk_file;
  std::optional<std::string> ca_file;
  std::optional<std::string> crl_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // The issuer and subject the peer's certificate must carry, in the RFC 4514 form (the last
  // relative name first, "," between them, as `openssl x509 -nameopt RFC2253` prints them).
  std::optional<std::string> server_cert_issuer;
  std::optional<std::string> server_cert_subject;
};

// Memory that is zeroed before it is given back: for key material read from files.
class TLS_SECRET {
 public:
  TLS_SECRET() = default;
  explicit TLS_SECRET(size_t size);
  ~TLS_SECRET();
  TLS_SECRET(TLS_SECRET&& other) noexcept;
  TLS_SECRET& operator=(TLS_SECRET&& other) noexcept;
  TLS_SECRET(const TLS_SECRET&) = delete;
  TLS_SECRET& operator=(const TLS_SECRET&) = delete;

  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Keeps the first `size` bytes (no more than held), zeroing the rest.
  void shrink(size_t size);

 private:
  void wipe();
  std::unique_ptr<unsigned char[]> data_;
  size_t size_ = 0;
};

// Reads a whole file by its UTF-8 name, with a NUL after its bytes (not counted in the size), so
// that PEM text can be parsed in place. SUCCEED, or FAIL with "cannot read \"%s\": %s" in *error.
int tls_read_file(const std::string& path, TLS_SECRET* out, std::string* error);

// Decodes the pre-shared key of a key file: hexadecimal digits only (either case), surrounded by
// blanks and line ends at most, of TLS_PSK_MIN_BYTES to TLS_PSK_MAX_BYTES bytes. SUCCEED, or FAIL
// with the reason in *error (the reason never quotes the file's bytes).
int tls_decode_psk(std::span<const unsigned char> text, TLS_SECRET* key, std::string* error);

// Whether users other than the owner can read the key file at `path` (Linux: the mode bits;
// Windows: an entry of the file's access list that lets everyone or the users in): 1 with what
// lets them in *how, 0 when not, -1 when it cannot be told.
int tls_key_file_exposed(const std::string& path, std::string* how);

enum TLS_ROLE { TLS_ROLE_CLIENT, TLS_ROLE_SERVER };

struct TLS_CONTEXT;

// The context of one direction: the client's for `kind` (TLS_KIND_PSK or TLS_KIND_CERT), the
// server's for the kinds of `kinds` other than TLS_KIND_UNENCRYPTED. Reads every file named by
// the kinds and checks it (a key that is not the certificate's, a short key, a file that cannot
// be read are refused with a message that names the file). nullptr with the message in *error.
// The context is read-only afterwards and may be used by any number of threads at once.
std::shared_ptr<const TLS_CONTEXT> tls_context_create(TLS_ROLE role, int kinds,
                                                      const TLS_SETTINGS& settings,
                                                      std::string* error);

// How the bytes of a session go to and come from its peer (a socket, or a script in tests and
// fuzzers). Both return a count, TLS_IO_AGAIN when nothing can move without waiting, or -1 with
// a socket error code in *error; receive returns 0 when the peer has closed.
struct TLS_TRANSPORT {
  virtual ~TLS_TRANSPORT() = default;
  virtual long send(const unsigned char* data, size_t size, int* error) = 0;
  virtual long recv(unsigned char* data, size_t size, int* error) = 0;
};
constexpr long TLS_IO_AGAIN = -2;

// What a step of a session gives.
enum TLS_STATUS {
  TLS_DONE = 0,        // finished (a read: bytes were given)
  TLS_WANT_READ = 1,   // call again once the connection can be read
  TLS_WANT_WRITE = 2,  // call again once the connection can be written
  TLS_FAILED = -1,     // the session is unusable; the reason is in last_error()
  TLS_CLOSED = -3,     // a read: the peer has ended the session
};

// A connected socket as a transport that never waits (the socket is put in non-blocking mode).
class TLS_SOCKET_TRANSPORT : public TLS_TRANSPORT {
 public:
  explicit TLS_SOCKET_TRANSPORT(YVN_SOCKET socket);
  long send(const unsigned char* data, size_t size, int* error) override;
  long recv(unsigned char* data, size_t size, int* error) override;

 private:
  YVN_SOCKET socket_;
};

// Another transport whose first received bytes are those its caller has already read from it.
class TLS_REPLAY_TRANSPORT : public TLS_TRANSPORT {
 public:
  TLS_REPLAY_TRANSPORT(TLS_TRANSPORT& inner, std::string already_read)
      : inner_(inner), already_read_(std::move(already_read)) {}
  long send(const unsigned char* data, size_t size, int* error) override {
    return inner_.send(data, size, error);
  }
  long recv(unsigned char* data, size_t size, int* error) override;

 private:
  TLS_TRANSPORT& inner_;
  std::string already_read_;
  size_t replayed_ = 0;
};

// A record's header is this long; the body's length is in its last two bytes.
constexpr size_t TLS_RECORD_HEADER_SIZE = 5;
// The longest record body a peer may send (16 KiB of content and its protection).
constexpr size_t TLS_RECORD_BODY_MAX = 16384 + 2048;

// Collects the first record a client sends, so that a session (and its buffers) is set up only
// for a client that has sent its whole hello, and a client that stalls before holds no more than
// the bytes it sent.
class TLS_HELLO_READER {
 public:
  // Reads what `transport` has: TLS_WANT_READ while the record is not whole, TLS_DONE once it is
  // (or once its header announces more than a record may hold, which the session then refuses),
  // TLS_FAILED when the peer closed or the read failed (the reason in *error).
  TLS_STATUS read(TLS_TRANSPORT& transport, std::string* error);
  // The bytes read, for TLS_REPLAY_TRANSPORT.
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// One TLS session over one transport. Not copyable or movable (the TLS library keeps pointers
// to it); belongs to one thread at a time. The context must outlive it.
class TLS_SESSION {
 public:
  TLS_SESSION(std::shared_ptr<const TLS_CONTEXT> context, TLS_TRANSPORT& transport);
  ~TLS_SESSION();
  TLS_SESSION(const TLS_SESSION&) = delete;
  TLS_SESSION& operator=(const TLS_SESSION&) = delete;

  // Carries the handshake as far as the peer's bytes allow. TLS_DONE once it is over and the peer
  // passed every check of the context.
  TLS_STATUS handshake_step();
  // The handshake to its end, waiting by `waiter` for the connection `socket` until `deadline`.
  // SUCCEED, or FAIL with the reason in last_error() ("timed out" for the deadline).
  int handshake(YVN_SOCKET socket, const TCP_DEADLINE& deadline, TCP_WAITER& waiter);

  // Reads decrypted bytes: TLS_DONE with their count in *count (at most one record's worth),
  // TLS_WANT_READ / TLS_WANT_WRITE, TLS_CLOSED, or TLS_FAILED.
  TLS_STATUS read(char* buf, size_t size, size_t* count);
  // Bytes already decrypted and waiting to be read.
  size_t pending() const;
  // Writes all of `data`, waiting by `waiter` as handshake does. SUCCEED or FAIL.
  int write_all(YVN_SOCKET socket, std::string_view data, const TCP_DEADLINE& deadline,
                TCP_WAITER& waiter);
  // Tells the peer the session ends (one try, no wait).
  void close_notify();

  // The kind the handshake agreed on (TLS_KIND_PSK or TLS_KIND_CERT), or 0 before it is over.
  int kind() const;
  // The failure text of the last step that failed.
  const std::string& last_error() const { return error_; }

  // The TLS library's state, and what its callbacks reach.
  struct IMPL;

 private:
  TLS_STATUS failed(int rc, const char* what);
  int wait_for(TLS_STATUS status, YVN_SOCKET socket, const TCP_DEADLINE& deadline,
               TCP_WAITER& waiter, const char* what);
  std::shared_ptr<const TLS_CONTEXT> context_;
  std::unique_ptr<IMPL> impl_;
  std::string error_;
  bool handshake_over_ = false;
};

// Whether the first byte a client sends opens a TLS handshake (a handshake record), so that a
// listener can tell it from a plain or framed request.
constexpr bool tls_is_handshake_start(unsigned char first_byte) { return 0x16 == first_byte; }

// A finished session as a TCP_STREAM, for the receive of comms.h. `socket` is waited on
// (TCP_SOCKET_STREAM's rules) unless the limits are empty, in which case a read that would wait
// returns TCP_STREAM_AGAIN (for yvn_tcp_recv_continue).
class TLS_STREAM : public TCP_STREAM {
 public:
  TLS_STREAM(TLS_SESSION& session, const TCP_SOCKET& sock, std::optional<TCP_RECV_LIMITS> limits);
  long read(char* buf, size_t size, int* error) override;
  const char* peer_ip() override;

 private:
  TLS_SESSION& session_;
  const TCP_SOCKET& sock_;
  std::optional<TCP_RECV_LIMITS> limits_;
  TCP_DEADLINE message_deadline_;
};
