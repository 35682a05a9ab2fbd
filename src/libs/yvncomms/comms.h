// The agent's TCP transport: listening sockets, accepting and checking peers, connecting, and
// framed or plain messages. Each thread works on its own TCP_SOCKET; failures leave a text in a
// per-thread buffer that yvn_tcp_last_error returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yvncomms/net_os.h"

// Flags: bit 0 means "framed" to yvn_tcp_send and "read to close" to yvn_tcp_recv.
constexpr int YVN_TCP_FRAMED = 1;
constexpr int YVN_TCP_READ_TO_CLOSE = 1;
// For yvn_tcp_recv: a plain message ends at a line feed, the peer's close, the size limit or the
// time-out (with what has come), not at the first read shorter than asked, and a frame header
// may arrive in pieces. For requests from peers that may send them in several segments.
constexpr int YVN_TCP_READ_LINE = 2;

constexpr int YVN_TCP_MAX_LISTEN_SOCKETS = 256;
// The largest payload a framed message may announce.
constexpr uint64_t YVN_TCP_MAX_MESSAGE_SIZE = 134217728;
// A plain message has no length; the reader stops after this many bytes.
constexpr uint64_t YVN_TCP_MAX_PLAIN_SIZE = 16777216;
constexpr size_t YVN_TCP_STATIC_BUF_SIZE = 2048;
// "YVND" and the protocol version 1: a message is framed only when it starts with these five.
constexpr std::string_view YVN_TCP_HEADER{"YVND\x01", 5};
constexpr size_t YVN_TCP_LAST_ERROR_SIZE = 255;

// Owns one socket and closes it when it goes.
class SOCKET_HANDLE {
 public:
  SOCKET_HANDLE() = default;
  explicit SOCKET_HANDLE(YVN_SOCKET s) : socket_(s) {}
  SOCKET_HANDLE(SOCKET_HANDLE&& other) noexcept : socket_(other.release()) {}
  SOCKET_HANDLE& operator=(SOCKET_HANDLE&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  SOCKET_HANDLE(const SOCKET_HANDLE&) = delete;
  SOCKET_HANDLE& operator=(const SOCKET_HANDLE&) = delete;
  ~SOCKET_HANDLE() { reset(); }

  YVN_SOCKET get() const { return socket_; }
  bool valid() const { return YVN_SOCKET_INVALID != socket_; }
  YVN_SOCKET release() {
    YVN_SOCKET s = socket_;
    socket_ = YVN_SOCKET_INVALID;
    return s;
  }
  void reset(YVN_SOCKET s = YVN_SOCKET_INVALID) {
    if (valid()) net_close(socket_);
    socket_ = s;
  }

 private:
  YVN_SOCKET socket_ = YVN_SOCKET_INVALID;
};

enum TCP_BUF_KIND { TCP_BUF_STATIC = 0, TCP_BUF_DYNAMIC = 1 };

// A listening endpoint or one connection with its receive buffers.
//
// The listening sockets are shared, not owned by one record: copying a record (each listener
// thread works on its own copy of the record opened at startup) copies the reference to them and
// nothing else, so the copy starts with no connection, empty buffers and no time-out. The
// listening sockets close when the last record that refers to them goes. A connection is owned
// by exactly one record; moving a record moves it.
struct TCP_SOCKET {
  int socket_count = 0;
  std::shared_ptr<const std::vector<SOCKET_HANDLE>> listen_sockets;
  SOCKET_HANDLE socket;
  // What `socket` held before yvn_tcp_accept; restored by yvn_tcp_close_accepted.
  SOCKET_HANDLE saved_socket;
  std::array<char, YVN_TCP_STATIC_BUF_SIZE> static_buf{};
  std::string dynamic_buf;
  TCP_BUF_KIND buf_kind = TCP_BUF_STATIC;
  uint8_t accepted = 0;
  // Seconds; the last send/receive time-out applied to `socket`.
  int timeout = 0;
  // 1 while `socket` is in non-blocking mode (yvn_tcp_accept_waiting).
  uint8_t nonblocking = 0;

  TCP_SOCKET() = default;
  TCP_SOCKET(const TCP_SOCKET& other);
  TCP_SOCKET& operator=(const TCP_SOCKET& other);
  TCP_SOCKET(TCP_SOCKET&&) noexcept = default;
  TCP_SOCKET& operator=(TCP_SOCKET&&) noexcept = default;
  ~TCP_SOCKET() = default;
};

// Opens one listening socket per usable address of the comma-separated `listen_ip` (nullopt: all
// interfaces) on `port` (0: a port the system picks, per socket). Clears the record first; on
// failure no socket stays open.
int yvn_tcp_listen(TCP_SOCKET& sock, std::optional<std::string_view> listen_ip, uint16_t port);

// Waits for a connection on any listening socket and takes it into `socket` (closing any
// connection still accepted). With `running`, the wait checks the flag at least every
// YVN_TCP_STOP_CHECK_MS and gives up with FAIL once it is no longer 1; yvn_tcp_accept_interrupted
// then tells this apart from a failure. Without it, the wait has no limit.
int yvn_tcp_accept(TCP_SOCKET& sock, const std::atomic<int>* running = nullptr);
// True when the calling thread's last yvn_tcp_accept ended because `running` dropped.
bool yvn_tcp_accept_interrupted();

// Shuts down and closes the accepted connection and restores `socket`. Nothing when none is.
void yvn_tcp_close_accepted(TCP_SOCKET& sock);

// SUCCEED when the peer of `socket` is one of the comma-separated `allowed_hosts` (addresses or
// names, resolved at every call); IPv4 entries also admit their IPv4-mapped and -compatible IPv6
// forms and the other way round. An empty list admits nobody.
int yvn_tcp_check_allowed(const TCP_SOCKET& sock, std::string_view allowed_hosts);

// Clears the record and connects `socket` to the first address of `ip` (name or address), from
// the numeric `source_ip` when given. A `timeout` (seconds, 0: none) bounds each later send and
// receive and also the connection attempt.
int yvn_tcp_connect(TCP_SOCKET& sock, std::optional<std::string_view> source_ip,
                    std::string_view ip, uint16_t port, int timeout);

// Sends `text` up to its first NUL, behind the header and length with YVN_TCP_FRAMED. A `timeout`
// (seconds, 0: keep the socket's) bounds the whole send. A connection in non-blocking mode is
// waited on when the system takes no more.
int yvn_tcp_send(TCP_SOCKET& sock, std::string_view text, int flags, int timeout);
// `text` up to its first NUL as a framed message: header, length, text.
std::string yvn_tcp_frame(std::string_view text);
// Sends bytes as they are (binary requests that may hold NUL bytes).
int yvn_tcp_send_raw(TCP_SOCKET& sock, std::span<const unsigned char> data, int timeout);

// Receives one message. Sets *out to its NUL-terminated text, which lives in the record until the
// next receive or close, and returns the bytes received (a framed message counts its five header
// bytes but not its eight length bytes), or FAIL. A `timeout` (seconds, 0: keep the record's)
// bounds the whole message, not each read; the raw bytes of a short message stay in static_buf
// (binary answers can be read there up to the count).
int yvn_tcp_recv(TCP_SOCKET& sock, char** out, int flags, int timeout);

// Closes any accepted connection, frees the dynamic buffer and closes `socket`.
void yvn_tcp_close(TCP_SOCKET& sock);

// Sets the last-error text of a read that failed for `kind` ("YVN_TCP_READ() failed: %s"), for a
// receive that its caller ends (at its time-out, at the stop).
void yvn_tcp_set_read_error(NET_ERROR_KIND kind);

// The calling thread's last failure text (at most 254 characters).
const char* yvn_tcp_last_error();

// The numeric address of the peer of `socket` (per-thread buffer), or "unknown IP" after logging
// a warning.
const char* yvn_tcp_peer_ip(const TCP_SOCKET& sock);

// The local port of listening socket `index`, or -1.
int yvn_tcp_listen_port(const TCP_SOCKET& sock, int index);

// Where a receive takes its bytes from: the record's connection, or a scripted stream in tests
// and fuzzers.
struct TCP_STREAM {
  virtual ~TCP_STREAM() = default;
  // One read of at most `size` bytes: the count, 0 when the peer has closed, or -1 with a socket
  // error code (net_os.h) in *error.
  virtual long read(char* buf, size_t size, int* error) = 0;
  // The peer's address for log messages.
  virtual const char* peer_ip() = 0;
};

// What TCP_STREAM::read returns when no byte has arrived yet and it does not wait for one.
constexpr long TCP_STREAM_AGAIN = -2;

// The receive algorithm of yvn_tcp_recv over any stream (no time-outs of its own).
int yvn_tcp_recv_stream(TCP_SOCKET& sock, TCP_STREAM& stream, char** out, int flags);

// Bytes that the receives of several threads may hold together in their growing buffers.
class TCP_RECV_BUDGET {
 public:
  explicit TCP_RECV_BUDGET(uint64_t bytes) : left_(bytes) {}
  TCP_RECV_BUDGET(const TCP_RECV_BUDGET&) = delete;
  TCP_RECV_BUDGET& operator=(const TCP_RECV_BUDGET&) = delete;
  // Takes `bytes` when that many are left; false (nothing taken) otherwise.
  bool take(uint64_t bytes);
  void give(uint64_t bytes);
  uint64_t left() const { return left_.load(); }

 private:
  std::atomic<uint64_t> left_;
};

// What one receive has taken from a budget (none: no bound); given back by release() and when it
// goes. Moving it moves the bytes.
class TCP_BUDGET_CHARGE {
 public:
  TCP_BUDGET_CHARGE() = default;
  explicit TCP_BUDGET_CHARGE(TCP_RECV_BUDGET* budget) : budget_(budget) {}
  TCP_BUDGET_CHARGE(TCP_BUDGET_CHARGE&& other) noexcept { *this = std::move(other); }
  TCP_BUDGET_CHARGE& operator=(TCP_BUDGET_CHARGE&& other) noexcept;
  TCP_BUDGET_CHARGE(const TCP_BUDGET_CHARGE&) = delete;
  TCP_BUDGET_CHARGE& operator=(const TCP_BUDGET_CHARGE&) = delete;
  ~TCP_BUDGET_CHARGE() { release(); }

  // Holds `bytes` in all, taking the difference from the budget: false (unchanged) when the
  // budget has not that much left. Always true without a budget.
  bool grow_to(uint64_t bytes);
  void release();
  uint64_t bytes() const { return bytes_; }

 private:
  TCP_RECV_BUDGET* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// How far a receive that waits between reads has got (yvn_tcp_recv_begin starts it).
struct TCP_RECV_PROGRESS {
  enum STAGE { HEADER, LENGTH, STATIC_BEGIN, STATIC_FILL, GROWING_BEGIN, GROWING_FILL };
  STAGE stage = HEADER;
  int flags = 0;
  int64_t header = 0;     // header bytes counted in the result
  int64_t received = 0;   // payload bytes (in HEADER with YVN_TCP_READ_LINE: bytes that may
                          // still turn out to be a frame header)
  uint64_t expected = 0;  // payload bytes announced, or the plain-text bound
  bool to_close = false;  // YVN_TCP_READ_TO_CLOSE, or a framed message
  unsigned char length[8] = {};
  size_t length_got = 0;
  // YVN_TCP_READ_LINE: the end of the plain message has come.
  bool ended = false;
  // yvn_tcp_recv_end is finishing the message: nothing more will come.
  bool ending = false;
  // Bytes of the last read, in the static buffer, that the dynamic one could not take yet (its
  // budget had not enough left).
  size_t held = 0;
  // Set by the caller after yvn_tcp_recv_begin. At most `keep` bytes of the text are stored (0:
  // all; never fewer than the static buffer holds); the rest is read and counted, not stored.
  uint64_t keep = 0;
  // The growth of the dynamic buffer is taken from this charge's budget.
  TCP_BUDGET_CHARGE charge;
  // Once the message is complete: bytes of its text were not stored (keep), so the text callers
  // see is only its beginning. A text that ends at a NUL before that point is whole.
  bool cut = false;
  // The last bytes of a message that is no longer stored, for the end of a "<req>" message.
  std::array<char, 10> tail{};
  size_t tail_size = 0;
};

// yvn_tcp_recv_continue's result while the message is not complete.
constexpr int YVN_TCP_RECV_AGAIN = -2;
// yvn_tcp_recv_continue's result when the dynamic buffer must grow and the budget has not that
// much left; nothing was read, and a later continue takes up from there.
constexpr int YVN_TCP_RECV_OVER_BUDGET = -3;

// The receive of yvn_tcp_recv_stream in steps, for a stream that does not wait: begin once,
// then continue whenever the connection can be read. Each continue returns what
// yvn_tcp_recv_stream would (with *out set the same way), or YVN_TCP_RECV_AGAIN when the stream
// has no byte yet; the message is then the same as if the reads had waited. A receive that
// returns anything else has given its charge back.
void yvn_tcp_recv_begin(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, int flags);
int yvn_tcp_recv_continue(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, TCP_STREAM& stream,
                          char** out);
// Ends a stepped receive at its caller's deadline, after a last continue: what the waiting
// receive gives at its time-out. With YVN_TCP_READ_LINE a plain message that has begun is
// complete as far as it came; anything else fails with the time-out as its read error.
int yvn_tcp_recv_end(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, char** out);

using TCP_CLOCK = std::chrono::steady_clock;

// A stop request is noticed this often by every wait of the transport.
constexpr int YVN_TCP_STOP_CHECK_MS = 200;

// The moment an operation must be over by, or no limit.
struct TCP_DEADLINE {
  bool set = false;
  TCP_CLOCK::time_point at{};

  // No limit for 0 or fewer seconds (milliseconds).
  static TCP_DEADLINE after_seconds(int seconds);
  static TCP_DEADLINE after_ms(int64_t ms);
  // The earlier of the two (a missing limit is the later one).
  TCP_DEADLINE earlier(const TCP_DEADLINE& other) const;
  // Milliseconds left, rounded up so that a wait never spins on 0; 0 once passed, -1 without one.
  int remaining_ms() const;
};

// The listening sockets and connections one thread waits on, each with a tag that a wait hands
// back (a thin owner of the system's poll set). Failures set the last-error text.
class TCP_POLL_SET {
 public:
  // Adds every listening socket of `listening`, tagged with its index. SUCCEED or FAIL.
  int add_listening(const TCP_SOCKET& listening);
  // Adds the connection of `conn`; it is removed before it is closed. SUCCEED or FAIL.
  int add(const TCP_SOCKET& conn, uint64_t tag);
  void remove(const TCP_SOCKET& conn);

 private:
  friend class TCP_WAITER;
  NET_POLL_SET set_;
};

// The one wait of the transport for sockets to become ready, with a deadline and a stop. `stop`
// (empty: never) is asked when a wait starts and at least every YVN_TCP_STOP_CHECK_MS; once it has
// said yes, this waiter's waits go on for `grace_ms` more at most (in total, not each) and then
// fail with NET_ERR_INTERRUPTED. A waiter belongs to one thread.
class TCP_WAITER {
 public:
  TCP_WAITER() = default;
  explicit TCP_WAITER(std::function<bool()> stop, int grace_ms = 0)
      : stop_(std::move(stop)), grace_ms_(grace_ms) {}

  // Waits until one of `sockets` can be read (or written). 1 with the index of the first ready
  // one in *ready; or -1 with the code in *error: NET_ERR_TIMED_OUT once `deadline` has passed,
  // NET_ERR_INTERRUPTED for the stop, the system's code for a failure. Signals are waited
  // through.
  int wait(std::span<const YVN_SOCKET> sockets, bool for_write, const TCP_DEADLINE& deadline,
           size_t* ready, int* error);
  // Waits until at least one socket of `set` can be read, their tags in *ready. Their count, 0
  // once `until` has passed with none ready, or FAIL: for the stop (stopping() then tells), or
  // for a failure with "select() failed: %s" as the last-error text.
  int wait(TCP_POLL_SET& set, const TCP_DEADLINE& until, std::vector<uint64_t>* ready);
  // True once the stop has been seen.
  bool stopping() const { return stopping_; }
  // Whether waits can end other than at a deadline.
  bool stoppable() const { return static_cast<bool>(stop_); }

 private:
  // The time the next system wait may take, or 0 when `until` (or the stop's grace) has passed;
  // *stopped tells the stop's end from the deadline.
  int next_slice(const TCP_DEADLINE& until, bool* stopped);

  std::function<bool()> stop_;
  int grace_ms_ = 0;
  bool stopping_ = false;
  TCP_DEADLINE stop_deadline_;
};

// How a receive from the record's connection waits for the peer's bytes.
struct TCP_RECV_LIMITS {
  // Seconds the whole message may take (0: no limit).
  int message_timeout = 0;
  // Seconds each read may wait for the peer's next bytes (0: no limit of its own).
  int read_timeout = 0;
  // What ends the waits early.
  TCP_WAITER waiter;
};

// The record's connection as a stream, its reads waiting under `limits`.
class TCP_SOCKET_STREAM : public TCP_STREAM {
 public:
  TCP_SOCKET_STREAM(const TCP_SOCKET& sock, TCP_RECV_LIMITS limits);
  long read(char* buf, size_t size, int* error) override;
  const char* peer_ip() override;

 private:
  const TCP_SOCKET& sock_;
  TCP_RECV_LIMITS limits_;
  TCP_DEADLINE message_deadline_;
};

// An accepted connection in non-blocking mode as a stream that never waits: a read with no
// byte yet returns TCP_STREAM_AGAIN, for yvn_tcp_recv_continue. Takes a buffer's worth from the
// system for every small read, so that a short request costs one system read.
class TCP_POLLED_STREAM : public TCP_STREAM {
 public:
  explicit TCP_POLLED_STREAM(const TCP_SOCKET& sock) : sock_(sock) {}
  long read(char* buf, size_t size, int* error) override;
  const char* peer_ip() override;

 private:
  const TCP_SOCKET& sock_;
  std::array<char, YVN_TCP_STATIC_BUF_SIZE> pending_;
  size_t pending_begin_ = 0;
  size_t pending_end_ = 0;
  // The last system read took all that had arrived.
  bool drained_ = false;
};

// What yvn_tcp_accept_waiting returns when no connection is waiting.
constexpr int YVN_TCP_NONE_WAITING = 1;
// What yvn_tcp_accept_waiting returns when the process has no descriptor (socket) left for the
// connection, which stays waiting; the last-error text is set as for FAIL.
constexpr int YVN_TCP_NO_DESCRIPTOR = 2;

// Takes one waiting connection of listening socket `index` of `listening` into `conn` (cleared
// first; its own record, in non-blocking mode, ended with yvn_tcp_close) without waiting.
// SUCCEED, YVN_TCP_NONE_WAITING (another thread may have taken it), YVN_TCP_NO_DESCRIPTOR, or
// FAIL with "accept() failed: %s".
int yvn_tcp_accept_waiting(const TCP_SOCKET& listening, size_t index, TCP_SOCKET& conn);

// yvn_tcp_recv with the waits of `limits` (no new socket time-out).
int yvn_tcp_recv_limited(TCP_SOCKET& sock, char** out, int flags, TCP_RECV_LIMITS limits);

// Whether a peer address matches one address of an allowed host (ports are not compared).
bool ip_addresses_match(const NET_ADDR& entry, const NET_ADDR& peer);
