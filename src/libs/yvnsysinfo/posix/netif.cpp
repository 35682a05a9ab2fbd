// Network interfaces and listening ports on Linux: /proc/net/dev with the interface's index, type
// and state from the system, IPv4 addresses from getifaddrs, sockets from /proc/net/tcp{,6}.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>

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
  std::optional<std::string> v4 = read_proc_text("/proc/net/tcp");
  if (!v4) return FAIL;
  parse_proc_net_tcp(*v4, ports);
  // A system without IPv6 has no tcp6 table.
  if (std::optional<std::string> v6 = read_proc_text("/proc/net/tcp6"))
    parse_proc_net_tcp(*v6, ports);
  return SUCCEED;
}
