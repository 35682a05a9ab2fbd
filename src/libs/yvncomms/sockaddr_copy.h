// Socket address <-> NET_ADDR conversion shared by both socket sides. Include it after the
// platform's socket headers (sockaddr, sockaddr_in, sockaddr_in6 and AF_* must be known).
#pragma once

#include <cstring>

#include "yvncomms/net_os.h"

namespace {

void fill_addr(const sockaddr* sa, size_t len, NET_ADDR* out) {
  *out = NET_ADDR{};
  out->os_family = sa->sa_family;
  out->raw_len = len < sizeof(out->raw) ? len : sizeof(out->raw);
  std::memcpy(out->raw, sa, out->raw_len);
  if (AF_INET == sa->sa_family && len >= sizeof(sockaddr_in)) {
    out->family = NET_FAMILY_IP4;
    std::memcpy(out->ip, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (AF_INET6 == sa->sa_family && len >= sizeof(sockaddr_in6)) {
    out->family = NET_FAMILY_IP6;
    std::memcpy(out->ip, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
}

const sockaddr* os_addr(const NET_ADDR& addr) {
  return reinterpret_cast<const sockaddr*>(addr.raw);
}

}  // namespace
