// Pieces shared by the network checks (http.cpp, net.cpp): parameter reading, the HTTP request and
// where its response ends, and the NTP packet, kept apart from the sockets so that tests can feed
// them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "yvnsysinfo/sysinfo.h"

constexpr size_t NTP_PACKET_SIZE = 48;
// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01.
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800u;

// A port parameter: `absent` when empty, else decimal 0 .. 65535. false for anything else.
bool port_param(std::string_view text, uint16_t absent, uint16_t* port);

// The GET request for `path` (without its leading slash) on `host`, of whatever length they have.
// std::nullopt when host or path holds CR or LF (they would add headers).
std::optional<std::string> build_http_request(std::string_view host, std::string_view path);

// The most header bytes (status lines and fields) HTTP_RESPONSE_END reads to find the end.
constexpr size_t HTTP_HEADER_MAX = 65536;
// The longest chunk-size line (the size and its extensions) it reads.
constexpr size_t HTTP_CHUNK_LINE_MAX = 4096;

// Where an HTTP response ends, found from its bytes as they arrive: after the header block when
// the status has no body (204, 304), after a Content-Length body, or after the last chunk and
// trailer of a chunked body. Interim responses (1xx but 101) before the final one are passed
// over. Anything else (no length, a length that cannot be trusted, a header block beyond
// HTTP_HEADER_MAX, text that is no HTTP response) ends only where the server closes.
class HTTP_RESPONSE_END {
 public:
  // Takes the next bytes of the response: returns how many of them belong to it, which is all of
  // them unless it ended among them. Bytes given after the end are not taken (0).
  size_t feed(std::string_view bytes);
  // True once the end has been seen.
  bool complete() const { return STATE_COMPLETE == state_; }

 private:
  enum STATE {
    STATE_HEADER,       // status line and header fields, line by line
    STATE_BODY,         // the bytes of a Content-Length body
    STATE_CHUNK_SIZE,   // a chunk-size line
    STATE_CHUNK_DATA,   // the bytes of a chunk
    STATE_CHUNK_END,    // the line end after a chunk's data
    STATE_TRAILER,      // trailer fields after the last chunk, up to an empty line
    STATE_UNTIL_CLOSE,  // no end but the server's close
    STATE_COMPLETE,
  };

  // One whole line (without its LF, CR taken off) in the state that reads lines.
  void take_line(std::string_view line);
  void take_header_line(std::string_view line);
  void take_chunk_size(std::string_view line);
  // The header block is over: what follows it.
  void end_of_header();

  STATE state_ = STATE_HEADER;
  uint64_t left_ = 0;  // bytes still to come of the body or chunk
  std::string line_;   // the line read so far
  size_t header_bytes_ = 0;
  // Of the response whose header block is being read:
  bool status_seen_ = false;
  int status_ = 0;
  std::optional<uint64_t> length_;
  bool length_bad_ = false;  // unreadable, or two that differ
  bool transfer_encoding_ = false;
  bool chunked_ = false;  // the last transfer coding is chunked
};

// The client request: mode 3, version 3, with `now_ntp` (seconds since 1900) as transmit time
// stamp, written byte by byte as 32.32 fixed point.
void build_ntp_request(double now_ntp, unsigned char (&packet)[NTP_PACKET_SIZE]);
// The server's time in seconds since 1970 from a reply: its receive time stamp, with the era rule
// (seconds with the top bit clear belong to the era that starts in 2036). std::nullopt unless the
// reply is NTP_PACKET_SIZE bytes in mode 4 (server) with a stratum other than 0 and a time stamp
// that is not 0.
std::optional<uint64_t> ntp_reply_time(std::span<const unsigned char> reply);

// The version pair of the first line of `banner` that ends in LF and begins "SSH-major.minor-".
bool ssh_banner_version(std::string_view banner, int* major, int* minor);
