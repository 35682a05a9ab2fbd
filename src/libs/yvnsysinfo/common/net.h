// Pieces shared by the network checks (http.cpp, net.cpp): parameter reading, the HTTP request and
// the NTP packet, kept apart from the sockets so that tests can feed them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "yvnsysinfo/sysinfo.h"

constexpr size_t HTTP_REQUEST_SIZE = 2048;
constexpr size_t NTP_PACKET_SIZE = 48;
// Seconds from 1900-01-01 (NTP's epoch) to 1970-01-01.
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800u;

// A port parameter: `absent` when empty, else decimal 0 .. 65535. false for anything else.
bool port_param(std::string_view text, uint16_t absent, uint16_t* port);

// The GET request for `path` (without its leading slash) on `host`. std::nullopt when host or path
// holds CR or LF (they would add headers) or the request does not fit HTTP_REQUEST_SIZE - 1.
std::optional<std::string> build_http_request(std::string_view host, std::string_view path);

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
