// Fuzz target for receiving one message: framing, plain-text endings, the static and dynamic
// buffers and the size limits, over an in-memory peer whose arrivals the input also cuts up.
// Input: byte 0 holds the flags (bit 0: read to close; bit 1: after its bytes the peer goes quiet
// until the time-out instead of closing; bit 2: read by lines; bit 3: store at most 3000 bytes),
// byte 1 the largest piece one read returns (0: no limit); the rest is what the peer sends. The
// same arrivals then go through the receive in steps, over a stream that has nothing yet before
// each piece, ended at the quiet end as at a deadline: it must give the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "yvncommon/common.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"

namespace {

struct FUZZ_STREAM : TCP_STREAM {
  const uint8_t* data;
  size_t size;
  size_t piece;
  bool quiet_at_end;
  size_t offset = 0;
  size_t reads_after_end = 0;

  FUZZ_STREAM(const uint8_t* d, size_t n, size_t p, bool quiet)
      : data(d), size(n), piece(p), quiet_at_end(quiet) {}

  long read(char* buf, size_t asked, int* error) override {
    if (offset == size) {
      // A reader that keeps asking a closed or silent peer would never end.
      if (++reads_after_end > 1) abort();
      if (quiet_at_end) {
        *error = net_error_code(NET_ERR_TIMED_OUT);
        return -1;
      }
      return 0;
    }
    size_t n = asked;
    if (0 != piece && n > piece) n = piece;
    if (n > size - offset) n = size - offset;
    std::memcpy(buf, data + offset, n);
    offset += n;
    return static_cast<long>(n);
  }
  const char* peer_ip() override { return "fuzz"; }
};

// The same peer seen without waiting: before each piece (and for ever at a quiet end) a read finds
// nothing yet.
struct STEPPED_STREAM : FUZZ_STREAM {
  using FUZZ_STREAM::FUZZ_STREAM;
  bool arrived = false;
  long read(char* buf, size_t asked, int* error) override {
    if (offset == size && quiet_at_end) return TCP_STREAM_AGAIN;
    if (!arrived) {
      arrived = true;
      return TCP_STREAM_AGAIN;
    }
    arrived = false;
    return FUZZ_STREAM::read(buf, asked, error);
  }
};

// Stores at most this many bytes of the text with bit 3.
constexpr uint64_t FUZZ_KEEP = 3000;

// Receives in steps and checks the outcome against the waiting receive's.
void check_in_steps(const uint8_t* data, size_t size, int flags, int rc, const TCP_SOCKET& whole,
                    bool whole_cut) {
  STEPPED_STREAM stream(data + 2, size - 2, data[1], 0 != (data[0] & 0x02));
  TCP_SOCKET sock;
  TCP_RECV_PROGRESS progress;
  char* text = nullptr;
  yvn_tcp_recv_begin(sock, progress, flags);
  if (0 != (data[0] & 0x08)) progress.keep = FUZZ_KEEP;
  int stepped = YVN_TCP_RECV_AGAIN;
  // Each piece takes at most two steps; a quiet end leaves the receive waiting.
  for (size_t steps = 0; YVN_TCP_RECV_AGAIN == stepped && steps <= 2 * size + 4; steps++) {
    stepped = yvn_tcp_recv_continue(sock, progress, stream, &text);
    if (YVN_TCP_RECV_AGAIN == stepped && stream.offset == stream.size && stream.quiet_at_end) break;
  }
  if (YVN_TCP_RECV_AGAIN == stepped) {
    // Where the waiting receive ran into the quiet end's time-out.
    if (!stream.quiet_at_end) abort();
    stepped = yvn_tcp_recv_end(sock, progress, &text);
  }
  if (stepped != rc || nullptr == text || sock.buf_kind != whole.buf_kind) abort();
  if (progress.cut != whole_cut) abort();
  if (FAIL != rc) {
    const char* expected =
        TCP_BUF_STATIC == whole.buf_kind ? whole.static_buf.data() : whole.dynamic_buf.data();
    if (0 != std::strcmp(text, expected)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The oversize warning would otherwise be written for every such input.
  open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_ERROR, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int flags =
      ((data[0] & 0x01) ? YVN_TCP_READ_TO_CLOSE : 0) | ((data[0] & 0x04) ? YVN_TCP_READ_LINE : 0);
  FUZZ_STREAM stream(data + 2, size - 2, data[1], 0 != (data[0] & 0x02));
  TCP_SOCKET sock;
  TCP_RECV_PROGRESS progress;
  char* text = nullptr;
  yvn_tcp_recv_begin(sock, progress, flags);
  if (0 != (data[0] & 0x08)) progress.keep = FUZZ_KEEP;
  int rc = yvn_tcp_recv_continue(sock, progress, stream, &text);
  if (YVN_TCP_RECV_AGAIN == rc) abort();
  if (nullptr == text) abort();
  check_in_steps(data, size, flags, rc, sock, progress.cut);
  if (FAIL == rc) {
    if ('\0' != text[0]) abort();
    return 0;
  }
  // The count covers what arrived (the eight length bytes are not counted), and the text is a
  // NUL-terminated part of it held by the record.
  if (rc < 0 || static_cast<size_t>(rc) > size - 2) abort();
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(rc)) abort();
  // A cut text holds all that was to be stored, and no NUL ends it earlier.
  if (progress.cut && length < FUZZ_KEEP) abort();
  if (TCP_BUF_STATIC == sock.buf_kind) {
    if (text != sock.static_buf.data() || length >= YVN_TCP_STATIC_BUF_SIZE) abort();
  } else if (text != sock.dynamic_buf.data()) {
    abort();
  }
  yvn_tcp_close(sock);
  return 0;
}
