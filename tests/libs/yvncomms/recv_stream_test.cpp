// The receive algorithm over scripted streams: framing, plain-text endings, buffers and limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvncomms/comms.h"

namespace {

// Drives the receiver over in-memory streams that decide how many bytes each read yields. The
// waiting form is one call; the stepping form is begin, then continue until it stops asking for
// more, then end if the wait is given up. Both run over the same case table, so they must agree on
// the returned count, the text, the buffer used and the error. Later tests look at single reads,
// refusals and memory, and put two limits on the stepping form: a budget that growth is charged
// to, and a number of bytes to keep.
enum STREAM_END { END_CLOSED, END_IDLE };

// Hands out the chunks as separate arrivals (a read never crosses into the next chunk); after the
// last one the peer has either closed or gone quiet until the time-out (a read error).
struct SCRIPTED_STREAM : TCP_STREAM {
  std::vector<std::string> chunks;
  STREAM_END end;
  size_t chunk = 0;
  size_t offset = 0;
  // The size of each read in order, so that a test can check what was requested and how often.
  std::vector<size_t> asked;

  SCRIPTED_STREAM(std::vector<std::string> c, STREAM_END e) : chunks(std::move(c)), end(e) {}

  long read(char* buf, size_t size, int* error) override {
    asked.push_back(size);
    // A loop rather than a single test, so that empty chunks are passed over; copying from one
    // would return 0, which means that the peer has closed.
    while (chunk < chunks.size() && offset == chunks[chunk].size()) {
      chunk++;
      offset = 0;
    }
    if (chunk == chunks.size()) {
      if (END_CLOSED == end) return 0;
      *error = net_error_code(NET_ERR_TIMED_OUT);
      return -1;
    }
    // Capped at the rest of the chunk: a request for 2042 bytes against ".pi" gets 3, and such a
    // short read ends a plain message.
    size_t n = std::min(size, chunks[chunk].size() - offset);
    std::memcpy(buf, chunks[chunk].data() + offset, n);
    offset += n;
    return static_cast<long>(n);
  }
  const char* peer_ip() override { return "192.0.2.1"; }
};

// An endless peer: every read is filled completely.
struct ENDLESS_STREAM : TCP_STREAM {
  size_t reads = 0;
  // Neither a short read nor a line feed comes from here, so a plain receive has to stop by its
  // size limit.
  long read(char* buf, size_t size, int*) override {
    reads++;
    std::memset(buf, 'x', size);
    return static_cast<long>(size);
  }
  const char* peer_ip() override { return "192.0.2.1"; }
};

// Writes the header, the length as eight bytes with the lowest first, and the payload. The
// announced length is separate so that a case can promise more than it sends: frame("abc", 10) has
// 0A and seven zero bytes for the length, then three bytes of payload.
std::string frame(std::string_view payload, uint64_t announced) {
  std::string s(YVN_TCP_HEADER);
  for (int i = 0; i < 8; i++) s.push_back(static_cast<char>((announced >> (8 * i)) & 0xff));
  s.append(payload);
  return s;
}
std::string frame(std::string_view payload) { return frame(payload, payload.size()); }

struct RECV_CASE {
  const char* name;
  std::vector<std::string> chunks;
  STREAM_END end;
  int flags;
  // The return value. For a frame it counts the 5 header bytes and the payload but not the 8
  // length bytes, so "agent.ping" gives 5 + 10 = 15. For plain text it is the number of bytes
  // received, and 0 means a close before any came.
  int result;
  // Compared as a C string, so it stops at a NUL although `result` goes on counting: the payload
  // "ab\0cd" gives 10 and "ab".
  std::string text;
  // Where the text ends up. A plain message of 2047 bytes stays in the static buffer if it ends in
  // a line feed; without one the receiver must read again to learn whether more follows, and the
  // text moves to the dynamic buffer.
  TCP_BUF_KIND kind;
};

std::vector<RECV_CASE> recv_cases() {
  // One byte short of filling the static buffer: after the first 5 bytes a read of 2042 gets 2041,
  // which ends the message.
  const std::string a2046(2046, 'a');
  const std::string big(100000, 'b');
  std::vector<std::string> big_pieces;
  std::string big_frame = frame(big);
  // The frame is 5 + 8 + 100000 = 100013 bytes, so it arrives as 24 full pieces and a last one of
  // 1709.
  for (size_t i = 0; i < big_frame.size(); i += 4096)
    big_pieces.push_back(big_frame.substr(i, 4096));
  // The length is given because the literal alone would end at its NUL.
  std::string nul_payload("ab\0cd", 5);
  return {
      {"framed_in_one_piece", {frame("agent.ping")}, END_IDLE, 0, 15, "agent.ping", TCP_BUF_STATIC},
      {"zero_length_frame", {frame("")}, END_IDLE, 0, 5, "", TCP_BUF_STATIC},
      {"length_in_pieces",
       {"YVND\x01", frame("key").substr(5, 3), frame("key").substr(8)},
       END_IDLE,
       0,
       8,
       "key",
       TCP_BUF_STATIC},
      {"frame_payload_in_pieces",
       {frame("agent.ping").substr(0, 13), "agent", ".ping"},
       END_IDLE,
       0,
       15,
       "agent.ping",
       TCP_BUF_STATIC},
      {"frame_shorter_than_announced_then_closed",
       {frame("abc", 10)},
       END_CLOSED,
       0,
       8,
       "abc",
       TCP_BUF_STATIC},
      {"frame_shorter_than_announced_then_idle",
       {frame("abc", 10)},
       END_IDLE,
       0,
       FAIL,
       "",
       TCP_BUF_STATIC},
      {"largest_length_is_read",
       {frame("abc", YVN_TCP_MAX_MESSAGE_SIZE)},
       END_CLOSED,
       0,
       8,
       "abc",
       TCP_BUF_STATIC},
      {"nul_ends_the_text", {frame(nul_payload)}, END_IDLE, 0, 10, "ab", TCP_BUF_STATIC},
      {"other_version_is_plain",
       {"YVND\x02"
        "abc\n"},
       END_IDLE,
       0,
       9,
       "YVND\x02"
       "abc\n",
       TCP_BUF_STATIC},
      {"plain_request", {"agent.ping\n"}, END_IDLE, 0, 11, "agent.ping\n", TCP_BUF_STATIC},
      {"plain_short_request", {"abc"}, END_IDLE, 0, 3, "abc", TCP_BUF_STATIC},
      {"plain_line_feed_in_first_five", {"abcd\n"}, END_IDLE, 0, 5, "abcd\n", TCP_BUF_STATIC},
      {"plain_stops_at_short_read",
       {"agent", ".pi", "ng\n"},
       END_IDLE,
       0,
       8,
       "agent.pi",
       TCP_BUF_STATIC},
      {"peer_closed_at_once", {}, END_CLOSED, 0, 0, "", TCP_BUF_STATIC},
      {"req_waits_for_its_end",
       {"<req>", "<key>agent.", "ping</key>", "</req>"},
       END_IDLE,
       0,
       32,
       "<req><key>agent.ping</key></req>",
       TCP_BUF_STATIC},
      {"req_cut_by_close", {"<req>", "<key>"}, END_CLOSED, 0, 10, "<req><key>", TCP_BUF_STATIC},
      {"read_to_close",
       {"HTTP/1.0 200", " OK\r\n", "\r\nbody"},
       END_CLOSED,
       YVN_TCP_READ_TO_CLOSE,
       23,
       "HTTP/1.0 200 OK\r\n\r\nbody",
       TCP_BUF_STATIC},
      {"read_to_close_then_idle",
       {"HTTP/1.0"},
       END_IDLE,
       YVN_TCP_READ_TO_CLOSE,
       FAIL,
       "",
       TCP_BUF_STATIC},
      {"plain_2046_bytes", {a2046}, END_IDLE, 0, 2046, a2046, TCP_BUF_STATIC},
      {"plain_2047_bytes_then_closed",
       {a2046 + "a"},
       END_CLOSED,
       0,
       2047,
       a2046 + "a",
       TCP_BUF_DYNAMIC},
      // A request that fills the static buffer exactly with its line feed is complete.
      {"plain_2047_bytes_with_line_feed",
       {a2046 + "\n"},
       END_IDLE,
       0,
       2047,
       a2046 + "\n",
       TCP_BUF_STATIC},
      {"plain_2048_bytes", {a2046 + "a\n"}, END_IDLE, 0, 2048, a2046 + "a\n", TCP_BUF_DYNAMIC},
      {"large_frame", big_pieces, END_IDLE, 0, 100005, big, TCP_BUF_DYNAMIC},
      {"large_req",
       {"<req>" + a2046, std::string(3000, 'c'), "</req>"},
       END_IDLE,
       0,
       5 + 2046 + 3000 + 6,
       "<req>" + a2046 + std::string(3000, 'c') + "</req>",
       TCP_BUF_DYNAMIC},
      // Read by lines, a plain message ends at a line feed, the close, or the time-out with what
      // has come; a short read does not end it, and a header may come in pieces.
      {"line_in_two_pieces",
       {"agent.pi", "ng\n"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       11,
       "agent.ping\n",
       TCP_BUF_STATIC},
      {"line_in_pieces_of_one_byte",
       {"a", "g", "e", "n", "t", ".", "p", "i", "n", "g", "\r", "\n"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       12,
       "agent.ping\r\n",
       TCP_BUF_STATIC},
      {"line_short_then_idle", {"abc"}, END_IDLE, YVN_TCP_READ_LINE, 3, "abc", TCP_BUF_STATIC},
      {"line_short_then_closed", {"ab"}, END_CLOSED, YVN_TCP_READ_LINE, 2, "ab", TCP_BUF_STATIC},
      {"line_header_prefix_then_idle",
       {"YVN"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       3,
       "YVN",
       TCP_BUF_STATIC},
      {"line_nothing_then_idle", {}, END_IDLE, YVN_TCP_READ_LINE, FAIL, "", TCP_BUF_STATIC},
      {"line_header_in_pieces",
       {"Y", "VN", "D\x01", frame("agent.ping").substr(5)},
       END_IDLE,
       YVN_TCP_READ_LINE,
       15,
       "agent.ping",
       TCP_BUF_STATIC},
      {"line_frame_not_whole_then_idle",
       {frame("abc", 10)},
       END_IDLE,
       YVN_TCP_READ_LINE,
       FAIL,
       "",
       TCP_BUF_STATIC},
      {"line_feed_inside_a_piece",
       {"agent", ".ping\nrest"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       15,
       "agent.ping\nrest",
       TCP_BUF_STATIC},
      {"line_req_waits_for_its_end",
       {"<req>\n", "<key>agent.ping</key>\n", "</r", "eq>"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       34,
       "<req>\n<key>agent.ping</key>\n</req>",
       TCP_BUF_STATIC},
      {"line_past_the_static_buffer",
       {a2046, "aa", std::string(5000, 'b'), "c\n"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       2046 + 2 + 5000 + 2,
       a2046 + "aa" + std::string(5000, 'b') + "c\n",
       TCP_BUF_DYNAMIC},
      {"line_fills_the_static_buffer_with_its_line_feed",
       {a2046.substr(0, 2000), a2046.substr(2000) + "\n"},
       END_IDLE,
       YVN_TCP_READ_LINE,
       2047,
       a2046 + "\n",
       TCP_BUF_STATIC},
  };
}

class RecvStreamTest : public ::testing::TestWithParam<RECV_CASE> {};

TEST_P(RecvStreamTest, ReadsMessage) {
  const RECV_CASE& c = GetParam();
  SCRIPTED_STREAM stream(c.chunks, c.end);
  TCP_SOCKET sock;
  char* text = nullptr;
  int rc = yvn_tcp_recv_stream(sock, stream, &text, c.flags);
  EXPECT_EQ(c.result, rc);
  // Stops the test here because the next line builds a string from the pointer. It holds for
  // failures too, where the text is empty.
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(c.text, std::string(text));
  EXPECT_EQ(c.kind, sock.buf_kind);
  if (FAIL == rc) {
    // The rows that expect FAIL all end in silence, so the time-out is the error to find.
    EXPECT_STREQ(
        (std::string("YVN_TCP_READ() failed: ") + net_error_text(net_error_code(NET_ERR_TIMED_OUT)))
            .c_str(),
        yvn_tcp_last_error());
  }
}

// The same arrivals through a stream that does not wait: before each new chunk it has nothing
// yet (TCP_STREAM_AGAIN). Stepping through them gives what the waiting receive gives; where that
// one times out, the stepping one is still waiting.
struct NONBLOCKING_STREAM : SCRIPTED_STREAM {
  using SCRIPTED_STREAM::SCRIPTED_STREAM;
  size_t arrived = 0;  // chunks that have arrived
  long read(char* buf, size_t size, int* error) override {
    // Steps past used-up chunks as the base does, because the tests below must look at the chunk
    // that the next byte comes from.
    while (chunk < chunks.size() && offset == chunks[chunk].size()) {
      chunk++;
      offset = 0;
    }
    if (chunk == chunks.size()) {
      // Silence is not an error for this stream; giving up is left to the caller. A closed peer
      // falls through to the base, which returns 0.
      if (END_IDLE == end) return TCP_STREAM_AGAIN;
    } else if (arrived <= chunk) {
      // The first read of a chunk marks it as arrived and delivers nothing; the following one gets
      // the bytes. Chunks "a" and "b" therefore answer again, a, again, b.
      arrived = chunk + 1;
      return TCP_STREAM_AGAIN;
    }
    return SCRIPTED_STREAM::read(buf, size, error);
  }
};

// Where the waiting receive times out, the stepping one is still waiting; ended at that moment
// it gives the same.
TEST_P(RecvStreamTest, SameMessageInSteps) {
  const RECV_CASE& c = GetParam();
  NONBLOCKING_STREAM stream(c.chunks, c.end);
  TCP_SOCKET sock;
  TCP_RECV_PROGRESS progress;
  char* text = nullptr;
  yvn_tcp_recv_begin(sock, progress, c.flags);
  int rc = YVN_TCP_RECV_AGAIN;
  int steps = 0;
  // The cap turns a receive that would never finish into a failed check instead of a hang.
  for (; YVN_TCP_RECV_AGAIN == rc && steps < 1000; steps++) {
    rc = yvn_tcp_recv_continue(sock, progress, stream, &text);
  }
  if (YVN_TCP_RECV_AGAIN == rc) {
    // A row whose peer closes must have finished by itself, since the close is an answer and not a
    // wait.
    EXPECT_EQ(END_IDLE, c.end);
    // Ending here plays the part of the time-out, and the outcome depends on what has come: plain
    // "abc" is returned as 3 bytes, while a frame with 3 of its 10 bytes is a failure.
    rc = yvn_tcp_recv_end(sock, progress, &text);
  }
  EXPECT_EQ(c.result, rc);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(c.text, std::string(text));
  EXPECT_EQ(c.kind, sock.buf_kind);
  if (FAIL == c.result) {
    EXPECT_STREQ(
        (std::string("YVN_TCP_READ() failed: ") + net_error_text(net_error_code(NET_ERR_TIMED_OUT)))
            .c_str(),
        yvn_tcp_last_error());
  }
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RecvStreamTest, ::testing::ValuesIn(recv_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecvStream, PlainRequestReadsFiveThenFills) {
  SCRIPTED_STREAM stream({"agent.ping\n"}, END_IDLE);
  TCP_SOCKET sock;
  char* text = nullptr;
  ASSERT_EQ(11, yvn_tcp_recv_stream(sock, stream, &text, 0));
  // The first 5 bytes tell a header from plain text, and one read asks for the other 2042 of the
  // 2047 that the static buffer takes. It gets the 6 bytes left, which is short, so no third read
  // follows.
  EXPECT_EQ((std::vector<size_t>{5, 2042}), stream.asked);
}

TEST(RecvStream, OversizeFrameIsRefusedWithoutReadingOn) {
  // The refusal is logged, not left as the last error: the previous text stays.
  SCRIPTED_STREAM first({}, END_IDLE);
  TCP_SOCKET sock;
  char* text = nullptr;
  // A silent peer leaves a time-out as the last error, which gives the refusal below a known text
  // to leave alone.
  ASSERT_EQ(FAIL, yvn_tcp_recv_stream(sock, first, &text, 0));
  const std::string before = yvn_tcp_last_error();

  SCRIPTED_STREAM stream({frame("abc", YVN_TCP_MAX_MESSAGE_SIZE + 1)}, END_IDLE);
  EXPECT_EQ(FAIL, yvn_tcp_recv_stream(sock, stream, &text, 0));
  // One read for the header and one for the length; a third would mean that the payload was being
  // fetched.
  EXPECT_EQ(2u, stream.asked.size());
  EXPECT_STREQ("", text);
  EXPECT_EQ(before, yvn_tcp_last_error());
}

TEST(RecvStream, HeaderCutShortFails) {
  // Built by count to keep the two zero bytes. A close within the length is a failure, unlike a
  // close within the payload, where the table expects the bytes that came.
  SCRIPTED_STREAM stream({"YVND\x01", std::string("\x03\x00\x00", 3)}, END_CLOSED);
  TCP_SOCKET sock;
  char* text = nullptr;
  EXPECT_EQ(FAIL, yvn_tcp_recv_stream(sock, stream, &text, 0));
  EXPECT_STREQ("YVN_TCP_READ() failed: connection closed after 3 of 8 length bytes",
               yvn_tcp_last_error());
}

TEST(RecvStream, ConnectionResetIsAReadError) {
  // Fails before any byte with something other than a time-out, so the message must come from the
  // code in `error` and not from the mere -1.
  struct RESET_STREAM : TCP_STREAM {
    long read(char*, size_t, int* error) override {
      *error = net_error_code(NET_ERR_CONN_RESET);
      return -1;
    }
    const char* peer_ip() override { return "192.0.2.1"; }
  } stream;
  TCP_SOCKET sock;
  char* text = nullptr;
  EXPECT_EQ(FAIL, yvn_tcp_recv_stream(sock, stream, &text, 0));
  EXPECT_EQ(
      std::string("YVN_TCP_READ() failed: ") + net_error_text(net_error_code(NET_ERR_CONN_RESET)),
      yvn_tcp_last_error());
}

TEST(RecvStream, EndlessPlainPeerStopsAtTheLimit) {
  ENDLESS_STREAM stream;
  TCP_SOCKET sock;
  char* text = nullptr;
  // 2047 bytes in the static buffer, then whole 2048-byte reads until the limit is passed.
  const int64_t chunks = (YVN_TCP_MAX_PLAIN_SIZE - 2047 + 2048 - 1) / 2048;
  // The division rounds up, so the total reaches the limit and lies less than 2048 bytes above it.
  const int expected = static_cast<int>(2047 + chunks * 2048);
  EXPECT_EQ(expected, yvn_tcp_recv_stream(sock, stream, &text, 0));
  // The stream sends no NUL, so the length also shows that the terminator stands right behind the
  // last byte.
  EXPECT_EQ(static_cast<size_t>(expected), std::strlen(text));
}

TEST(RecvStream, NextReceiveFreesTheDynamicBuffer) {
  TCP_SOCKET sock;
  char* text = nullptr;
  SCRIPTED_STREAM large({frame(std::string(5000, 'z'))}, END_IDLE);
  ASSERT_EQ(5005, yvn_tcp_recv_stream(sock, large, &text, 0));
  ASSERT_EQ(TCP_BUF_DYNAMIC, sock.buf_kind);
  SCRIPTED_STREAM small({frame("ok")}, END_IDLE);
  ASSERT_EQ(7, yvn_tcp_recv_stream(sock, small, &text, 0));
  EXPECT_EQ(TCP_BUF_STATIC, sock.buf_kind);
  // Capacity rather than size, because a buffer that was merely emptied could still hold on to its
  // memory.
  EXPECT_LT(sock.dynamic_buf.capacity(), 5000u);
  EXPECT_EQ(sock.static_buf.data(), text);
  EXPECT_STREQ("ok", text);
}

}  // namespace

TEST(RecvStream, FrameEndsInABufferOfItsAnnouncedSize) {
  for (size_t size : {5000u, 100000u, 1u << 20}) {
    const std::string payload(size, 'f');
    std::vector<std::string> pieces;
    const std::string whole = frame(payload);
    for (size_t at = 0; at < whole.size(); at += 3000) pieces.push_back(whole.substr(at, 3000));
    SCRIPTED_STREAM stream(pieces, END_IDLE);
    TCP_SOCKET sock;
    char* text = nullptr;
    ASSERT_EQ(static_cast<int>(size + 5), yvn_tcp_recv_stream(sock, stream, &text, 0));
    EXPECT_EQ(size, std::strlen(text));
    // Must match the payload exactly, so spare room left over from growing in steps fails the
    // test.
    EXPECT_EQ(size, sock.dynamic_buf.capacity()) << size;
  }
}

namespace {

// The pieces of `text`, `size` bytes each but the last.
std::vector<std::string> pieces_of(const std::string& text, size_t size) {
  std::vector<std::string> pieces;
  // `size` must be above 0 or the loop never moves on. The last piece is whatever remains, and
  // empty text gives no pieces at all.
  for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
  return pieces;
}

// Begins a receive on `sock` whose growth is taken from `budget`, and continues it while it waits
// for bytes (at most `steps` times); returns the last result.
int receive_charged(TCP_SOCKET& sock, TCP_RECV_PROGRESS& progress, TCP_RECV_BUDGET& budget,
                    TCP_STREAM& stream, char** text, int steps) {
  yvn_tcp_recv_begin(sock, progress, 0);
  // Set before the first continue, so that growth is charged from the start.
  progress.charge = TCP_BUDGET_CHARGE(&budget);
  int rc = YVN_TCP_RECV_AGAIN;
  // Any result but a wait for bytes ends the loop, so running over the budget does too. The
  // receive is then still open, and the caller may continue it with the same `progress`.
  for (int step = 0; YVN_TCP_RECV_AGAIN == rc && step < steps; step++) {
    rc = yvn_tcp_recv_continue(sock, progress, stream, text);
  }
  return rc;
}

}  // namespace

TEST(RecvStream, GrowthPastTheBudgetWaitsWithoutReadingUntilThereIsRoom) {
  TCP_RECV_BUDGET budget(20000);
  const std::string payload(100000, 'b');
  NONBLOCKING_STREAM stream(pieces_of(frame(payload), 4096), END_IDLE);
  TCP_SOCKET sock;
  TCP_RECV_PROGRESS progress;
  char* text = nullptr;
  // The payload needs 100000 bytes and the budget has 20000, so the receive has to stop partway.
  int rc = receive_charged(sock, progress, budget, stream, &text, 1000);
  ASSERT_EQ(YVN_TCP_RECV_OVER_BUDGET, rc);
  EXPECT_LE(progress.charge.bytes(), 20000u);
  EXPECT_LE(sock.dynamic_buf.capacity(), 20000u);
  // What is left and what is charged must add up to the whole budget; otherwise bytes were lost or
  // counted twice.
  EXPECT_EQ(20000u, budget.left() + progress.charge.bytes());
  // Still over: nothing more is read.
  const size_t read_at = stream.offset;
  EXPECT_EQ(YVN_TCP_RECV_OVER_BUDGET, yvn_tcp_recv_continue(sock, progress, stream, &text));
  EXPECT_EQ(read_at, stream.offset);

  // Adds to the budget instead of replacing it, so 20000 + 200000 = 220000 must be left once the
  // charge has gone back.
  budget.give(200000);
  // `rc` still holds the over-budget result, which lets the loop begin. Waiting is retried as
  // well, because the stream reports it before each new chunk.
  for (int steps = 0; YVN_TCP_RECV_AGAIN == rc || YVN_TCP_RECV_OVER_BUDGET == rc; steps++) {
    ASSERT_LT(steps, 1000);
    rc = yvn_tcp_recv_continue(sock, progress, stream, &text);
  }
  EXPECT_EQ(100005, rc);
  EXPECT_EQ(payload, text);
  // The whole message has given its bytes back.
  EXPECT_EQ(0u, progress.charge.bytes());
  EXPECT_EQ(220000u, budget.left());
}

TEST(RecvStream, ChargeGoesBackWithAReceiveLeftUnfinished) {
  // Declared outside the inner scope because the charge keeps the budget's address and gives its
  // bytes back as it goes.
  TCP_RECV_BUDGET budget(1 << 20);
  {
    // Announces 60000 bytes and sends 50000, so the receive is still waiting, with its charge
    // held, when the scope ends.
    NONBLOCKING_STREAM stream({frame(std::string(50000, 'u'), 60000)}, END_IDLE);
    TCP_SOCKET sock;
    TCP_RECV_PROGRESS progress;
    char* text = nullptr;
    ASSERT_EQ(YVN_TCP_RECV_AGAIN, receive_charged(sock, progress, budget, stream, &text, 10));
    EXPECT_LT(budget.left(), 1u << 20);
  }
  // Nothing here has called yvn_tcp_recv_end, so the bytes come back through the destruction of
  // the objects in the scope.
  EXPECT_EQ(1u << 20, budget.left());
}

TEST(RecvStream, BytesPastWhatIsKeptAreReadNotStored) {
  struct CASE {
    const char* name;
    std::string sent;
    int flags;
    size_t piece;
    // The most bytes of text to store; reading goes on to the end of the message all the same.
    uint64_t keep;
    // Counts what was dropped as well: a frame of 300000 bytes returns 300005 even when 100000 are
    // stored.
    int result;
    std::string text;
    // Whether the limit cost any text. It stays false when a NUL ends the text earlier:
    // "agent.ping" is whole, although most of its 300011-byte payload was not stored.
    bool cut;
  };
  const std::string k(300000, 'k');
  const std::string p(200000, 'p');
  const std::string r(100000, 'r');
  const CASE cases[] = {
      {"frame", frame(k), 0, 4096, 100000, 300005, k.substr(0, 100000), true},
      {"frame_within", frame(k), 0, 4096, 400000, 300005, k, false},
      {"frame_ended_by_nul", frame(std::string("agent.ping\0", 11) + k), 0, 4096, 100000, 300016,
       "agent.ping", false},
      {"line", p + "\n", YVN_TCP_READ_LINE, 3000, 50000, 200001, p.substr(0, 50000), true},
      {"req_by_lines", "<req>" + r + "</req>", YVN_TCP_READ_LINE, 3000, 10000, 100011,
       ("<req>" + r).substr(0, 10000), true},
      // A short read does not end a "<req>" message; its end is found past what is stored.
      {"req", "<req>" + r + "</req>", 0, 3001, 10000, 100011, ("<req>" + r).substr(0, 10000), true},
  };
  for (const CASE& c : cases) {
    SCRIPTED_STREAM stream(pieces_of(c.sent, c.piece), END_IDLE);
    TCP_SOCKET sock;
    TCP_RECV_PROGRESS progress;
    yvn_tcp_recv_begin(sock, progress, c.flags);
    progress.keep = c.keep;
    char* text = nullptr;
    EXPECT_EQ(c.result, yvn_tcp_recv_continue(sock, progress, stream, &text)) << c.name;
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.text, text) << c.name;
    EXPECT_EQ(c.cut, progress.cut) << c.name;
    // The limit has to hold for memory and not just for the text. Where `keep` is small, as in the
    // rows with 10000, a buffer of up to 16384 bytes is still accepted.
    EXPECT_LE(sock.dynamic_buf.capacity(), std::max<uint64_t>(c.keep, 16384)) << c.name;
  }
}
