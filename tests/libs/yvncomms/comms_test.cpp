// The transport over real loopback sockets (127.0.0.1 and ::1), with plain-socket peers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "yvncommon/common.h"
#include "yvncomms/comms.h"

namespace {

// Milliseconds for the peer's connect and then for its receives and sends, so a transport that
// never answers ends a test with a failure instead of hanging it.
constexpr int kPeerTimeoutMs = 5000;

// A connection as a peer opens it: plain sockets, nothing of the transport.
SOCKET_HANDLE peer_connect(const char* ip, int port) {
  // The peer calls the net_ functions directly, so it starts the network layer itself rather than
  // count on a listener having done so first.
  net_startup();
  // The numeric hint limits the lookup to literal addresses such as "::1", which keeps name
  // resolution out of the tests. An empty result list is treated like an error, because front()
  // below needs at least one entry.
  std::vector<NET_ADDR> addrs;
  if (0 != net_resolve(ip, std::to_string(port).c_str(),
                       NET_RESOLVE_HINTS | NET_RESOLVE_STREAM | NET_RESOLVE_NUMERIC, &addrs) ||
      addrs.empty()) {
    return SOCKET_HANDLE();
  }
  SOCKET_HANDLE s(net_socket(addrs.front()));
  // A failed connect returns an empty handle, and s closes its socket on the way out. Callers must
  // test valid() before they use the result.
  if (!s.valid() || 0 != net_connect(s.get(), addrs.front(), kPeerTimeoutMs))
    return SOCKET_HANDLE();
  net_set_receive_timeout(s.get(), kPeerTimeoutMs);
  net_set_send_timeout(s.get(), kPeerTimeoutMs);
  return s;
}

// A send may take just part of the data, so the sent bytes are cut off the front and the rest is
// tried again. A result of 0 counts as failure, otherwise the loop could spin without progress.
// Empty data succeeds without a send.
bool peer_send(const SOCKET_HANDLE& s, std::string_view data) {
  while (!data.empty()) {
    long n = net_send(s.get(), data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything up to the close (or a read error, which the time-outs bound).
std::string peer_read_all(const SOCKET_HANDLE& s) {
  // A close and an error both end the loop and look the same to the caller, who gets whatever
  // arrived before. A connection that stays open costs the peer's full time-out before this
  // returns.
  std::string all;
  char buf[4096];
  long n;
  while ((n = net_recv(s.get(), buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// Builds header, length and payload, with the length as 8 bytes, lowest byte first: 5000 is 0x1388
// and goes out as 88 13 followed by six zero bytes. `announced` is separate from the payload's
// size so that a test can announce more than it sends.
std::string frame(std::string_view payload, uint64_t announced) {
  std::string s(YVN_TCP_HEADER);
  for (int i = 0; i < 8; i++) s.push_back(static_cast<char>((announced >> (8 * i)) & 0xff));
  s.append(payload);
  return s;
}

// The calling thread's last error begins with `start`.
::testing::AssertionResult last_error_starts_with(std::string_view start) {
  // Many messages end in the system's own error text, which differs between platforms, so tests
  // compare the fixed start. On a mismatch the full text is printed.
  std::string_view error = yvn_tcp_last_error();
  if (error.starts_with(start)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "last error [" << error << "]";
}

// Built from the platform's own code for a time-out, so an exact comparison holds on each system
// the tests run on.
std::string timed_out_text() { return net_error_text(net_error_code(NET_ERR_TIMED_OUT)); }

// A listener on one loopback address with a port the system picked.
struct LOOPBACK {
  TCP_SOCKET listener;
  // Stays -1 when the listen fails. The constructor can't report that itself, so tests check the
  // port or the validity of the connected peer.
  int port = -1;

  // Port 0 lets the system choose, so tests don't collide with services or with each other. The
  // chosen port is then read back from the first and only listening socket.
  explicit LOOPBACK(const char* ip) {
    if (SUCCEED == yvn_tcp_listen(listener, ip, 0)) port = yvn_tcp_listen_port(listener, 0);
  }
  // Accepts one connection from a fresh peer into `server`.
  SOCKET_HANDLE connect_and_accept(TCP_SOCKET& server, const char* ip) {
    // One thread can play both sides because the system completes the connection in the listen
    // queue before accept is called. `server` may be the listener itself or a copy sharing its
    // sockets. If the accept fails the peer is dropped, so the caller has one thing to check:
    // valid() on the returned handle.
    SOCKET_HANDLE peer = peer_connect(ip, port);
    if (peer.valid() && SUCCEED != yvn_tcp_accept(server)) peer.reset();
    return peer;
  }
};

TEST(TcpListen, OpensOneSocketPerAddress) {
  TCP_SOCKET listener;
  ASSERT_EQ(SUCCEED, yvn_tcp_listen(listener, "127.0.0.1,::1", 0)) << yvn_tcp_last_error();
  // One socket for each listed address. With port 0 the two may get different ports, which is why
  // the loop asks for the port by index.
  ASSERT_EQ(2, listener.socket_count);
  const char* ips[] = {"127.0.0.1", "::1"};
  for (int i = 0; i < 2; i++) {
    SOCKET_HANDLE peer = peer_connect(ips[i], yvn_tcp_listen_port(listener, i));
    ASSERT_TRUE(peer.valid()) << ips[i];
    ASSERT_EQ(SUCCEED, yvn_tcp_accept(listener)) << yvn_tcp_last_error();
    // A single accept call serves both sockets, and the peer address shows that the connection
    // came in over the one just dialled.
    EXPECT_STREQ(ips[i], yvn_tcp_peer_ip(listener));
    yvn_tcp_close_accepted(listener);
    // Closing the accepted connection resets the record but leaves the listening sockets alone:
    // the second round of the loop still gets its connection.
    EXPECT_FALSE(listener.socket.valid());
    EXPECT_EQ(0, listener.accepted);
  }
}

TEST(TcpListen, FailuresLeaveNoSocket) {
  // Must live to the end of the test, since it is what keeps the port of the third case in use.
  LOOPBACK taken("127.0.0.1");
  ASSERT_GT(taken.port, 0);
  const std::string port = std::to_string(taken.port);
  struct {
    const char* list;
    uint16_t port;
    std::vector<std::string> error_starts;
  } cases[] = {
      {"127.0.0.1,no.such.host", 0, {"cannot resolve address [[no.such.host]:0]: ["}},
      {"127.0.0.1,", 0, {"cannot resolve address [[]:0]: ["}},
      // A port in use is skipped (and then nothing is left), or refused outright by systems
      // that report it as access denied.
      {"127.0.0.1",
       static_cast<uint16_t>(taken.port),
       {"yvn_tcp_listen() fatal error: unable to serve on any address [[127.0.0.1]:" + port + "]",
        "bind() for [[127.0.0.1]:" + port + "] failed: "}},
  };
  for (const auto& c : cases) {
    TCP_SOCKET listener;
    EXPECT_EQ(FAIL, yvn_tcp_listen(listener, c.list, c.port)) << c.list;
    bool expected_text = false;
    for (const std::string& start : c.error_starts) {
      // Any one of the listed starts will do. The cast is needed because AssertionResult converts
      // to bool only explicitly.
      expected_text |= static_cast<bool>(last_error_starts_with(start));
    }
    EXPECT_TRUE(expected_text) << yvn_tcp_last_error();
    EXPECT_EQ(0, listener.socket_count);
    // The shared set of listening sockets must be gone as well as the count, so that a failed
    // record can't be mistaken for a listening one.
    EXPECT_FALSE(listener.listen_sockets);
  }
}

struct ALLOWED_CASE {
  const char* hosts;
  bool allowed;
};

// Runs many lists against one accepted connection, as the check neither closes nor changes it.
// `peer_ip` has to be spelled the way the transport prints it, because the refusal text is
// compared in full, including the list exactly as it was given.
void expect_allowed(const TCP_SOCKET& server, const char* peer_ip,
                    std::initializer_list<ALLOWED_CASE> cases) {
  for (const ALLOWED_CASE& c : cases) {
    if (c.allowed) {
      EXPECT_EQ(SUCCEED, yvn_tcp_check_allowed(server, c.hosts)) << "[" << c.hosts << "]";
    } else {
      EXPECT_EQ(FAIL, yvn_tcp_check_allowed(server, c.hosts)) << "[" << c.hosts << "]";
      EXPECT_EQ(std::string("connection from \"") + peer_ip + "\" rejected, allowed hosts: \"" +
                    c.hosts + "\"",
                yvn_tcp_last_error());
    }
  }
}

TEST(TcpCheckAllowed, Ip4Peer) {
  LOOPBACK lo("127.0.0.1");
  // The copy shares the listening sockets, and the accepted connection goes into the copy, leaving
  // lo.listener without one.
  TCP_SOCKET server = lo.listener;
  SOCKET_HANDLE peer = lo.connect_and_accept(server, "127.0.0.1");
  ASSERT_TRUE(peer.valid());
  // One matching entry anywhere in the list is enough. The IPv4 peer also matches its two IPv6
  // spellings, "::ffff:" and "::" in front of the address. Empty entries are skipped, so a stray
  // comma does no harm, but a list with nothing else in it allows nobody. "localhost" is the one
  // entry that is a name and not a literal address.
  expect_allowed(server, "127.0.0.1",
                 {{"127.0.0.1", true},
                  {"10.0.0.1,127.0.0.1", true},
                  {"localhost", true},
                  {"::ffff:127.0.0.1", true},
                  {"::127.0.0.1", true},
                  {"127.0.0.1,", true},
                  {",127.0.0.1", true},
                  {"", false},
                  {",", false},
                  {"10.0.0.1", false},
                  {"127.0.0.2,::1", false},
                  {"::ffff:127.0.0.2", false}});
}

TEST(TcpCheckAllowed, Ip6Peer) {
  LOOPBACK lo("::1");
  ASSERT_GT(lo.port, 0) << yvn_tcp_last_error();
  TCP_SOCKET server = lo.listener;
  SOCKET_HANDLE peer = lo.connect_and_accept(server, "::1");
  ASSERT_TRUE(peer.valid());
  // The long spelling of ::1 matches, so addresses are compared by value and not as text. An IPv4
  // loopback entry doesn't cover the IPv6 one.
  expect_allowed(
      server, "::1",
      {{"::1", true}, {"10.0.0.1,0:0:0:0:0:0:0:1", true}, {"127.0.0.1", false}, {"::2", false}});
}

TEST(TcpCheckAllowed, MappedPeerOfDualStackSocket) {
  LOOPBACK lo("::");
  ASSERT_GT(lo.port, 0) << yvn_tcp_last_error();
  SOCKET_HANDLE peer = peer_connect("127.0.0.1", lo.port);
  // Whether a socket on "::" also takes IPv4 peers is a system setting, so a refused connection
  // skips the test instead of failing it.
  if (!peer.valid()) GTEST_SKIP() << "IPv6 sockets here do not take IPv4 connections";
  ASSERT_EQ(SUCCEED, yvn_tcp_accept(lo.listener));
  EXPECT_STREQ("::ffff:127.0.0.1", yvn_tcp_peer_ip(lo.listener));
  expect_allowed(lo.listener, "::ffff:127.0.0.1",
                 {{"127.0.0.1", true}, {"::ffff:127.0.0.1", true}, {"127.0.0.2", false}});
}

TEST(TcpCheckAllowed, AddressMatchRules) {
  // No listener or peer is created in this test, so nothing else has started the network layer
  // before net_resolve needs it.
  ASSERT_EQ(0, net_startup());
  struct {
    const char* entry;
    const char* peer;
    bool match;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "::10.0.0.1", true},
      {"10.0.0.1", "64:ff9b::10.0.0.1", false},
      {"10.0.0.1", "::ffff:10.0.0.2", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::10.0.0.1", "10.0.0.1", true},
      {"::ffff:10.0.0.1", "10.0.0.2", false},
      {"2001:db8::10.0.0.1", "10.0.0.1", false},
      {"fe80::1", "fe80::1", true},
      {"fe80::1", "fe80::2", false},
  };
  for (const auto& c : cases) {
    std::vector<NET_ADDR> entry, peer;
    ASSERT_EQ(0, net_resolve(c.entry, nullptr, NET_RESOLVE_HINTS | NET_RESOLVE_NUMERIC, &entry));
    ASSERT_EQ(0, net_resolve(c.peer, nullptr, NET_RESOLVE_HINTS | NET_RESOLVE_NUMERIC, &peer));
    EXPECT_EQ(c.match, ip_addresses_match(entry.front(), peer.front()))
        << c.entry << " / " << c.peer;
  }
}

TEST(TcpMessages, FramedRoundTrip) {
  LOOPBACK lo("127.0.0.1");
  TCP_SOCKET client;
  ASSERT_EQ(SUCCEED, yvn_tcp_connect(client, std::nullopt, "127.0.0.1", lo.port, 5))
      << yvn_tcp_last_error();
  EXPECT_EQ(5, client.timeout);
  // Sent before the server accepts. The connection already stands in the listen queue, so the
  // bytes wait in the socket buffers and one thread is enough.
  ASSERT_EQ(SUCCEED, yvn_tcp_send(client, "agent.ping", YVN_TCP_FRAMED, 5));
  ASSERT_EQ(SUCCEED, yvn_tcp_accept(lo.listener));
  char* text = nullptr;
  // The result counts the 5 header bytes and the payload but not the 8 length bytes: 5 + 10 = 15.
  // The reply "1" below gives 5 + 1 = 6 by the same rule.
  EXPECT_EQ(15, yvn_tcp_recv(lo.listener, &text, 0, 5));
  EXPECT_STREQ("agent.ping", text);
  ASSERT_EQ(SUCCEED, yvn_tcp_send(lo.listener, "1", YVN_TCP_FRAMED, 5));
  yvn_tcp_close_accepted(lo.listener);
  // The server has closed by now, yet the reply it sent before that is still delivered in full.
  EXPECT_EQ(6, yvn_tcp_recv(client, &text, 0, 0));
  EXPECT_STREQ("1", text);
  yvn_tcp_close(client);
  EXPECT_FALSE(client.socket.valid());
}

TEST(TcpMessages, BytesOnTheWire) {
  // The second byte is already zero, so a send that treated this as text would stop after one
  // byte. The raw send has to put out all 48.
  const unsigned char ntp_like[48] = {0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  // `text` and `flags` don't matter for the raw case. For framed text the announced length is
  // taken after the cut at the first NUL: "abc\0def" is passed as 7 bytes but goes out as length 3
  // and "abc". Plain text gets no header at all, and an empty one puts nothing on the wire.
  struct {
    const char* name;
    std::string_view text;
    int flags;
    bool raw;
    std::string wire;
  } cases[] = {
      {"empty framed", "", YVN_TCP_FRAMED, false, frame("", 0)},
      {"framed", "agent.ping", YVN_TCP_FRAMED, false, frame("agent.ping", 10)},
      {"framed up to NUL", std::string_view("abc\0def", 7), YVN_TCP_FRAMED, false, frame("abc", 3)},
      {"plain", "QUIT\r\n", 0, false, "QUIT\r\n"},
      {"empty plain", "", 0, false, ""},
      {"raw with NULs", "", 0, true,
       std::string(reinterpret_cast<const char*>(ntp_like), sizeof(ntp_like))},
  };
  LOOPBACK lo("127.0.0.1");
  for (const auto& c : cases) {
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    int rc = c.raw ? yvn_tcp_send_raw(lo.listener, ntp_like, 5)
                   : yvn_tcp_send(lo.listener, c.text, c.flags, 5);
    EXPECT_EQ(SUCCEED, rc) << c.name;
    // Has to come before the peer reads: peer_read_all runs until the close and would otherwise
    // sit out its time-out.
    yvn_tcp_close_accepted(lo.listener);
    EXPECT_EQ(c.wire, peer_read_all(peer)) << c.name;
  }
}

TEST(TcpMessages, PlainRequestsFromAPeer) {
  // 2048 bytes with the line feed, one more than the 2047 the static buffer takes, so this request
  // must move to the dynamic one.
  const std::string long_key = std::string(2047, 'k') + "\n";
  struct {
    std::string request;
    // For a plain message the result is the number of bytes received, line ends included, as there
    // is no header to count: "agent.ping\r\n\r\n" gives 10 + 4 = 14.
    int result;
    TCP_BUF_KIND kind;
  } cases[] = {
      {"agent.ping\n", 11, TCP_BUF_STATIC},
      {"agent.ping\r\n\r\n", 14, TCP_BUF_STATIC},
      {long_key, 2048, TCP_BUF_DYNAMIC},
  };
  LOOPBACK lo("127.0.0.1");
  for (const auto& c : cases) {
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer_send(peer, c.request));
    char* text = nullptr;
    EXPECT_EQ(c.result, yvn_tcp_recv(lo.listener, &text, 0, 5)) << yvn_tcp_last_error();
    EXPECT_EQ(c.request, text);
    EXPECT_EQ(c.kind, lo.listener.buf_kind);
  }
}

TEST(TcpMessages, PeerClosingEarly) {
  LOOPBACK lo("127.0.0.1");
  char* text = nullptr;
  {
    // The peer lives only in this block, so its connection is closed before the receive starts.
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
  }
  // A close before the first byte is an empty message, not an error, and the text is an empty
  // string rather than null.
  EXPECT_EQ(0, yvn_tcp_recv(lo.listener, &text, 0, 5));
  EXPECT_STREQ("", text);
  {
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    // Seven bytes are the 5 header bytes and 2 of the 8 length bytes. Once the header has been
    // seen the length is required, so the same close is now a failure.
    ASSERT_TRUE(peer_send(peer, frame("", 1).substr(0, 7)));
  }
  EXPECT_EQ(FAIL, yvn_tcp_recv(lo.listener, &text, 0, 5));
  EXPECT_STREQ("YVN_TCP_READ() failed: connection closed after 2 of 8 length bytes",
               yvn_tcp_last_error());
}

TEST(TcpMessages, ReplyToAPeerThatHasGone) {
  LOOPBACK lo("127.0.0.1");
  {
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
  }
  // Large enough not to fit in the socket buffers: the send must see the reset, and the process
  // must survive it.
  const std::string reply(8 << 20, 'r');
  int rc = SUCCEED;
  // The first send may still succeed if the system accepts the data before the reset comes back,
  // so up to four are tried, 32 MiB in all. The loop stops at the first failure.
  for (int i = 0; i < 4 && SUCCEED == rc; i++)
    rc = yvn_tcp_send(lo.listener, reply, YVN_TCP_FRAMED, 5);
  EXPECT_EQ(FAIL, rc);
  // Only the start is fixed: the system may report a gone peer in more than one way.
  EXPECT_TRUE(last_error_starts_with("YVN_TCP_WRITE() failed: "));
}

TEST(TcpMessages, TricklingPeerIsDroppedAtTheDeadline) {
  LOOPBACK lo("127.0.0.1");
  SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
  ASSERT_TRUE(peer.valid());
  // Announces 100 bytes and sends none of them, so the receiver is left waiting for payload.
  ASSERT_TRUE(peer_send(peer, frame("", 100)));
  std::atomic<bool> stop{false};
  // One byte every 200 ms: each read gets something well within the time-out.
  std::thread trickle([&] {
    // Fifty bytes at most, half of what was announced, so the message can't complete even if the
    // receiver waits to the end. The loop also ends once the receiver's side is gone and a send
    // fails.
    for (int i = 0; i < 50 && !stop; i++) {
      if (!peer_send(peer, "x")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  char* text = nullptr;
  // With one second for the message about five bytes get through. A time-out restarted by each
  // read would never fire, as the gaps are just 200 ms.
  int rc = yvn_tcp_recv(lo.listener, &text, 0, 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Stop and join come before the checks, because destroying a thread that is still joinable ends
  // the process. The join waits for one sleep at most.
  stop = true;
  trickle.join();
  EXPECT_EQ(FAIL, rc);
  EXPECT_EQ("YVN_TCP_READ() failed: " + timed_out_text(), yvn_tcp_last_error());
  // The trickle alone would last ten seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// A peer that sends the frame of `payload` from a thread of its own: the header and length at
// once (a first read of fewer bytes makes a plain message), then the payload in `pieces`, `gap`
// apart.
class SLOW_PEER {
 public:
  // The thread keeps a reference to `peer`, which must outlive this object, but holds its own copy
  // of the message, so `payload` may go away.
  SLOW_PEER(SOCKET_HANDLE& peer, const std::string& payload, size_t pieces,
            std::chrono::milliseconds gap)
      : thread_([&peer, message = frame(payload, payload.size()), pieces, gap, this] {
          const size_t head = YVN_TCP_HEADER.size() + 8;
          if (!peer_send(peer, std::string_view(message).substr(0, head))) return;
          // Rounded up, so there are never more than `pieces` sends and the step isn't 0: 5000
          // bytes in 3 pieces gives (5000 + 2) / 3 = 1667, sent as 1667, 1667 and 1666.
          const size_t step = (message.size() - head + pieces - 1) / pieces;
          for (size_t at = head; at < message.size() && !stop_; at += step) {
            // Sleeping first puts the gap before the first piece too, so with a gap of 1.5 s
            // already the first payload read comes up empty for longer than a second.
            std::this_thread::sleep_for(gap);
            if (!peer_send(peer, std::string_view(message).substr(at, step))) break;
          }
        }) {}
  // The flag is looked at between pieces, so leaving the scope takes about one gap and not the
  // rest of the payload.
  ~SLOW_PEER() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ on purpose: members are initialised in this order, and the thread
  // reads the flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TcpRecvLimits, EachReadBoundedAndTheWholeCapped) {
  using std::chrono::milliseconds;
  const std::string payload(5000, 'p');
  // The steady case takes about 10 * 0.3 = 3 s, within its 6 s for the message, and returns 5 +
  // 5000 = 5005. The same pace fails when the message has 1 s. The capped trickle would need 5000
  // * 0.1 = 500 s, and each of its reads is quick enough, so only the 2 s for the whole message
  // can end it.
  struct {
    const char* name;
    size_t pieces;
    milliseconds gap;
    int message_timeout;
    int read_timeout;
    int result;
  } cases[] = {
      // Ten pieces 300 ms apart: every read gets its bytes within the second it may wait.
      {"slow but steady", 10, milliseconds(300), 6, 1, 5005},
      // The same with the whole message bounded by one second.
      {"whole message bound", 10, milliseconds(300), 1, 0, FAIL},
      // A piece every 1.5 s: one read waits too long.
      {"one read too slow", 3, milliseconds(1500), 6, 1, FAIL},
      // An endless trickle ends at the cap.
      {"capped trickle", 5000, milliseconds(100), 2, 1, FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LOOPBACK lo("127.0.0.1");
    SOCKET_HANDLE peer = lo.connect_and_accept(lo.listener, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    const auto start = std::chrono::steady_clock::now();
    int rc;
    char* text = nullptr;
    {
      // Lives just for this block, so the sending thread is joined before the checks and before
      // `peer` goes out of scope.
      SLOW_PEER slow(peer, payload, c.pieces, c.gap);
      TCP_RECV_LIMITS limits;
      limits.message_timeout = c.message_timeout;
      limits.read_timeout = c.read_timeout;
      rc = yvn_tcp_recv_limited(lo.listener, &text, 0, std::move(limits));
    }
    EXPECT_EQ(c.result, rc);
    if (FAIL == rc) {
      EXPECT_EQ("YVN_TCP_READ() failed: " + timed_out_text(), yvn_tcp_last_error());
    } else {
      // Compared inside EXPECT_TRUE so that a mismatch prints 20 characters and not both
      // 5000-character strings.
      EXPECT_TRUE(payload == text) << std::string_view(text).substr(0, 20);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(TcpWait, StopWithAndWithoutGrace) {
  LOOPBACK lo("127.0.0.1");
  // A borrowed handle: the listener still owns the socket and must stay open for as long as the
  // waits below use it.
  const YVN_SOCKET listening[1] = {(*lo.listener.listen_sockets)[0].get()};
  std::atomic<bool> stop{false};
  struct {
    // Measured from the stop, which comes 100 ms into the wait. With a grace of 600 the wait must
    // end between 650 and 1400 ms; the lower bound is 50 ms under the nominal 700 to allow for
    // coarse timers.
    int grace_ms;
    int at_least_ms;
    int at_most_ms;
  } cases[] = {{0, 0, 700}, {600, 550, 1300}};
  for (const auto& c : cases) {
    stop = false;
    // A new waiter for each case, since the grace is used up by the first stop it sees.
    TCP_WAITER waiter([&] { return stop.load(); }, c.grace_ms);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    size_t ready = 0;
    int error = 0;
    // The 20 s deadline lies far beyond the upper bounds, so it can't be what ends this wait. The
    // error code confirms it: interrupted, not timed out.
    EXPECT_EQ(-1, waiter.wait(listening, false, TCP_DEADLINE::after_seconds(20), &ready, &error));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    stopper.join();
    EXPECT_TRUE(net_error_is(error, NET_ERR_INTERRUPTED));
    EXPECT_TRUE(waiter.stopping());
    EXPECT_GE(ms, 100 + c.at_least_ms);
    EXPECT_LE(ms, 100 + c.at_most_ms);
    // The grace is the waiter's, not each wait's: a later wait ends at once.
    EXPECT_EQ(-1, waiter.wait(listening, false, TCP_DEADLINE{}, &ready, &error));
  }
  // A ready socket is found before the deadline; an idle one times out.
  TCP_WAITER plain;
  // 9 can't be an index into a list of one socket, so the 0 expected at the end must have been
  // written by the wait.
  size_t ready = 9;
  int error = 0;
  EXPECT_EQ(-1, plain.wait(listening, false, TCP_DEADLINE::after_ms(100), &ready, &error));
  EXPECT_TRUE(net_error_is(error, NET_ERR_TIMED_OUT));
  // A connection waiting in the listen queue is enough to make the listening socket ready; nobody
  // has to accept it.
  SOCKET_HANDLE peer = peer_connect("127.0.0.1", lo.port);
  EXPECT_EQ(1, plain.wait(listening, false, TCP_DEADLINE::after_seconds(5), &ready, &error));
  EXPECT_EQ(0u, ready);
}

TEST(TcpConnect, FromSourceAddress) {
  LOOPBACK lo("127.0.0.1");
  TCP_SOCKET client;
  ASSERT_EQ(SUCCEED, yvn_tcp_connect(client, "127.0.0.1", "127.0.0.1", lo.port, 5))
      << yvn_tcp_last_error();
  ASSERT_EQ(SUCCEED, yvn_tcp_accept(lo.listener));
  EXPECT_STREQ("127.0.0.1", yvn_tcp_peer_ip(lo.listener));
}

TEST(TcpConnect, Failures) {
  int closed_port;
  {
    LOOPBACK gone("127.0.0.1");
    // The listener closes at the end of this block, which leaves a port number that was just valid
    // and has nobody listening on it.
    closed_port = gone.port;
  }
  LOOPBACK lo("127.0.0.1");
  const std::string port = std::to_string(lo.port);
  // The first two fail on the source address although the target is listening: "abc" isn't an
  // address at all, while "::1" is one but can't be bound for a connection to an IPv4 target. The
  // third has no source and fails at the connect itself.
  struct {
    std::optional<std::string_view> source;
    int port;
    std::string error_start;
  } cases[] = {
      {"abc", lo.port, "invalid source IP address [abc]"},
      {"::1", lo.port, "bind() failed: "},
      {std::nullopt, closed_port,
       "cannot connect to [[127.0.0.1]:" + std::to_string(closed_port) + "]: "},
  };
  for (const auto& c : cases) {
    TCP_SOCKET client;
    EXPECT_EQ(FAIL, yvn_tcp_connect(client, c.source, "127.0.0.1", c.port, 5));
    EXPECT_TRUE(last_error_starts_with(c.error_start));
    EXPECT_FALSE(client.socket.valid());
  }
}

TEST(TcpAccept, StopsWhenRunningDrops) {
  LOOPBACK lo("127.0.0.1");
  std::atomic<int> running{0};
  // With the flag already 0 the accept must return at once, as no peer ever comes. It returns FAIL
  // as for a real error, and yvn_tcp_accept_interrupted() is what tells the two apart.
  EXPECT_EQ(FAIL, yvn_tcp_accept(lo.listener, &running));
  EXPECT_TRUE(yvn_tcp_accept_interrupted());

  running = 1;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = 0;
  });
  // Here the flag drops while the accept is waiting, so it has to notice the change without any
  // connection arriving to wake it.
  EXPECT_EQ(FAIL, yvn_tcp_accept(lo.listener, &running));
  stopper.join();
  EXPECT_TRUE(yvn_tcp_accept_interrupted());

  running = 1;
  SOCKET_HANDLE peer = peer_connect("127.0.0.1", lo.port);
  ASSERT_EQ(SUCCEED, yvn_tcp_accept(lo.listener, &running));
  // A successful accept clears the mark left by the interrupted one before it.
  EXPECT_FALSE(yvn_tcp_accept_interrupted());
}

TEST(TcpAccept, ListenerCopiesShareTheSockets) {
  LOOPBACK lo("127.0.0.1");
  ASSERT_GT(lo.port, 0);
  std::atomic<int> running{1};
  std::atomic<int> served{0};
  {
    std::vector<std::thread> listeners;
    for (int n = 0; n < 3; n++) {
      // Each thread accepts into its own copy, so connections aren't mixed up between threads
      // while the listening sockets are shared. The lambda is mutable because accept and receive
      // write to the captured copy.
      listeners.emplace_back([&, copy = lo.listener]() mutable {
        while (SUCCEED == yvn_tcp_accept(copy, &running)) {
          char* text = nullptr;
          if (FAIL != yvn_tcp_recv(copy, &text, 0, 5)) {
            yvn_tcp_send(copy, std::string("re:") + text, YVN_TCP_FRAMED, 5);
            // Raised after the reply has gone out, so a client may hold its answer before the
            // count moves. The total is therefore read only after the joins.
            served++;
          }
          yvn_tcp_close_accepted(copy);
        }
      });
    }
    for (int i = 0; i < 6; i++) {
      TCP_SOCKET client;
      ASSERT_EQ(SUCCEED, yvn_tcp_connect(client, std::nullopt, "127.0.0.1", lo.port, 5));
      ASSERT_EQ(SUCCEED, yvn_tcp_send(client, "k" + std::to_string(i) + "\n", 0, 5));
      char* text = nullptr;
      // The request is plain, the reply framed: "re:k0\n" is 6 bytes, and with the 5 header bytes
      // the result is 11.
      EXPECT_EQ(11, yvn_tcp_recv(client, &text, 0, 5)) << yvn_tcp_last_error();
      EXPECT_EQ("re:k" + std::to_string(i) + "\n", std::string(text));
    }
    // Ends the accept loops; without it the joins would wait forever.
    running = 0;
    for (std::thread& t : listeners) t.join();
  }
  EXPECT_EQ(6, served);
  // The copies are gone; the sockets they shared are still open.
  SOCKET_HANDLE peer = peer_connect("127.0.0.1", lo.port);
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(SUCCEED, yvn_tcp_accept(lo.listener));
  // Copied while lo.listener holds an accepted connection. The copy gets the listening sockets but
  // not that connection, which keeps a single owner.
  TCP_SOCKET copy = lo.listener;
  EXPECT_FALSE(copy.socket.valid());
  EXPECT_EQ(0, copy.accepted);
  EXPECT_EQ(lo.listener.listen_sockets, copy.listen_sockets);
}

TEST(TcpErrors, LastErrorIsPerThread) {
  TCP_SOCKET sock;
  // The source address is refused before any connect, so nothing needs to listen on port 1.
  ASSERT_EQ(FAIL, yvn_tcp_connect(sock, "abc", "127.0.0.1", 1, 1));
  std::string other;
  std::thread t([&] {
    TCP_SOCKET s;
    yvn_tcp_connect(s, "xyz", "127.0.0.1", 1, 1);
    // Copied into a string inside the thread, because the text belongs to that thread and can't be
    // relied on after it ends.
    other = yvn_tcp_last_error();
  });
  t.join();
  EXPECT_EQ("invalid source IP address [xyz]", other);
  EXPECT_STREQ("invalid source IP address [abc]", yvn_tcp_last_error());
}

TEST(TcpErrors, RecordWithoutConnection) {
  // Neither listening nor connected. Each call has to fail with an error text of its own instead
  // of working on a socket that isn't there.
  TCP_SOCKET sock;
  EXPECT_STREQ("unknown IP", yvn_tcp_peer_ip(sock));
  EXPECT_TRUE(last_error_starts_with("connection rejected, getpeername() failed: "));
  EXPECT_EQ(FAIL, yvn_tcp_accept(sock));
  EXPECT_TRUE(last_error_starts_with("select() failed: "));
  char* text = nullptr;
  EXPECT_EQ(FAIL, yvn_tcp_recv(sock, &text, 0, 1));
  EXPECT_TRUE(last_error_starts_with("YVN_TCP_READ() failed: "));
  // The pointer was null before the call, so the failed receive has set it: callers may print the
  // text without checking the result first.
  EXPECT_STREQ("", text);
  EXPECT_EQ(FAIL, yvn_tcp_send(sock, "x", 0, 1));
  EXPECT_TRUE(last_error_starts_with("YVN_TCP_WRITE() failed: "));
}

}  // namespace
