// Network interfaces and listening ports on Linux: /proc/net/dev with the interface's index, type
// and state from the system, IPv4 addresses from getifaddrs, sockets from /proc/net/tcp{,6}.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>

#include "yvnbase/handles.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/posix/host_files.h"

namespace {

// The SNMP interface type of a Linux hardware type.
uint32_t snmp_type(const std::string& name) {
  const std::string base = "/sys/class/net/" + name;
  struct stat st;
  if (stat((base + "/wireless").c_str(), &st) == 0) return 71;
  std::optional<std::string> text = read_proc_text(base + "/type");
  if (!text) return 1;
  switch (std::atoi(text->c_str())) {
    case ARPHRD_ETHER:
      return 6;
    case ARPHRD_LOOPBACK:
      return 24;
    case ARPHRD_PPP:
      return 23;
    case ARPHRD_ATM:
      return 37;
    case ARPHRD_IEEE1394:
      return 144;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
      return 131;
    default:
      return 1;
  }
}

uint32_t admin_status(const std::string& name) {
  std::optional<std::string> text = read_proc_text("/sys/class/net/" + name + "/flags");
  if (!text) return 2;
  return (std::strtoul(text->c_str(), nullptr, 16) & IFF_UP) != 0 ? 1 : 0;
}

constexpr int NETLINK_REPLY_WAIT_MS = 1000;

// Asks the kernel for the listening TCP sockets of one address family through the socket
// diagnostics of netlink, which filters by state itself (reading /proc/net/tcp walks every
// socket of the host). false when the interface is not there; the caller falls back to /proc.
bool netlink_listen_ports(int family, std::vector<uint16_t>* ports) {
  const FD_HANDLE netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) return false;
  const int fd = netlink.get();
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = false,
       ok = sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                   sizeof kernel) == static_cast<ssize_t>(sizeof message);
  alignas(nlmsghdr) char buffer[16384];
  timeval wait{0, NETLINK_REPLY_WAIT_MS * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (ok && !done) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<size_t>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      ports->push_back(ntohs(socket_info->id.idiag_sport));
    }
  }
  return ok && done;
}

}  // namespace

int read_if_rows(std::vector<HOST_IF_ROW>* rows) {
  std::optional<std::string> text = read_proc_text("/proc/net/dev");
  if (!text) return FAIL;
  *rows = parse_proc_net_dev(*text);
  for (HOST_IF_ROW& row : *rows) {
    row.index = if_nametoindex(row.name.c_str());
    row.type = snmp_type(row.name);
    row.admin_status = admin_status(row.name);
  }
  return SUCCEED;
}

int read_if_addresses(std::vector<HOST_IF_ADDRESS>* addresses) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return FAIL;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // An address label such as eth0:1 names its interface before the colon.
    std::string name = a->ifa_name;
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    char dotted[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) == nullptr) continue;
    addresses->push_back({if_nametoindex(name.c_str()), dotted});
  }
  freeifaddrs(list);
  return SUCCEED;
}

int read_tcp_listen_ports(std::vector<uint16_t>* ports) {
  std::vector<uint16_t> found;
  if (netlink_listen_ports(AF_INET, &found) && netlink_listen_ports(AF_INET6, &found)) {
    *ports = std::move(found);
    return SUCCEED;
  }
  std::optional<std::string> v4 = read_proc_text("/proc/net/tcp");
  if (!v4) return FAIL;
  parse_proc_net_tcp(*v4, ports);
  // A system without IPv6 has no tcp6 table.
  if (std::optional<std::string> v6 = read_proc_text("/proc/net/tcp6"))
    parse_proc_net_tcp(*v6, ports);
  return SUCCEED;
}
