// Network interfaces and listening ports on Windows: the 64-bit interface table (GetIfTable2)
// where the system has it, else GetIfTable with GetIfEntry; GetIpAddrTable; GetTcpTable.
#include <winsock2.h>
#include <ws2ipdef.h>
// windows.h after Winsock, the IP Helper headers after both.
#include <windows.h>
// (kept apart)
#include <iphlpapi.h>
#include <netioapi.h>

#include <cwchar>
#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/win32/host_win32.h"

namespace {

// Initial buffer sizes of the table calls.
constexpr ULONG IP_ADDR_TABLE_SIZE = 28;
constexpr ULONG IF_TABLE_SIZE = 864;
constexpr ULONG TCP_TABLE_SIZE = 24;
// A table that keeps growing between the size query and the read is asked again, a few times.
constexpr int TABLE_TRIES = 8;

// Reads a table whose call takes (buffer, size in/out): grows the buffer to the size the call
// reports while it answers ERROR_INSUFFICIENT_BUFFER. Logs "<name> failed with error: %s".
template <typename CALL>
bool read_table(const char* name, ULONG initial, std::vector<unsigned char>* buffer, CALL call) {
  ULONG size = initial;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // Besides a table that grew, a failure of a table that changes while it is read (sockets
  // coming and going) is seen now and then: such a read is tried again too.
  for (int i = 0; i < TABLE_TRIES && result != NO_ERROR; i++) {
    buffer->assign(size, 0);
    result = call(buffer->data(), &size);
    if (result == ERROR_MORE_DATA) result = ERROR_INSUFFICIENT_BUFFER;
  }
  if (result != NO_ERROR) {
    yvn_log(LOG_LEVEL_DEBUG, "%s failed with error: %s", name, system_error_text(result));
    return false;
  }
  return true;
}

std::string dotted(DWORD address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  return yvn_format("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The name of an interface of the older table: its description, read by its length, in the OEM
// code page on version 6 and later and in the ANSI code page before.
std::string description_of(const MIB_IFROW& row) {
  static const bool oem = [] {
    const OS_VERSION* version = read_os_version();
    return version != nullptr && version->major >= 6;
  }();
  DWORD length = row.dwDescrLen <= MAXLEN_IFDESCR ? row.dwDescrLen : MAXLEN_IFDESCR;
  std::string_view bytes(reinterpret_cast<const char*>(row.bDescr), length);
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return wide_to_utf8(oem ? oem_to_wide(bytes) : ansi_to_wide(bytes));
}

using GET_IF_TABLE2 = DWORD(WINAPI*)(PMIB_IF_TABLE2*);
using FREE_MIB_TABLE = void(WINAPI*)(PVOID);

bool read_if_rows2(std::vector<HOST_IF_ROW>* rows) {
  static const auto functions = [] {
    std::pair<GET_IF_TABLE2, FREE_MIB_TABLE> found{nullptr, nullptr};
    if (HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll")) {
      found.first = reinterpret_cast<GET_IF_TABLE2>(
          reinterpret_cast<void (*)()>(GetProcAddress(iphlpapi, "GetIfTable2")));
      found.second = reinterpret_cast<FREE_MIB_TABLE>(
          reinterpret_cast<void (*)()>(GetProcAddress(iphlpapi, "FreeMibTable")));
    }
    return found;
  }();
  if (functions.first == nullptr || functions.second == nullptr) return false;
  PMIB_IF_TABLE2 table = nullptr;
  if (DWORD result = functions.first(&table); result != NO_ERROR) {
    yvn_log(LOG_LEVEL_DEBUG, "GetIfTable2 failed with error: %s", system_error_text(result));
    return false;
  }
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_IF_ROW2& r = table->Table[i];
    HOST_IF_ROW row;
    row.index = r.InterfaceIndex;
    row.type = r.Type;
    row.admin_status = r.AdminStatus == NET_IF_ADMIN_STATUS_UP     ? 1
                       : r.AdminStatus == NET_IF_ADMIN_STATUS_DOWN ? 0
                                                                   : 2;
    row.name = wide_to_utf8(std::wstring_view(
        r.Description, wcsnlen(r.Description, sizeof r.Description / sizeof(wchar_t))));
    row.in_octets = r.InOctets;
    row.in_ucast = r.InUcastPkts;
    row.in_nucast = r.InNUcastPkts;
    row.in_discards = r.InDiscards;
    row.in_errors = r.InErrors;
    row.in_unknown = r.InUnknownProtos;
    row.out_octets = r.OutOctets;
    row.out_ucast = r.OutUcastPkts;
    row.out_nucast = r.OutNUcastPkts;
    row.out_discards = r.OutDiscards;
    row.out_errors = r.OutErrors;
    rows->push_back(std::move(row));
  }
  functions.second(table);
  return true;
}

}  // namespace

int read_if_rows(std::vector<HOST_IF_ROW>* rows) {
  if (read_if_rows2(rows)) return SUCCEED;
  rows->clear();

  std::vector<unsigned char> buffer;
  if (!read_table("GetIfTable", IF_TABLE_SIZE, &buffer, [](unsigned char* data, ULONG* size) {
        return GetIfTable(reinterpret_cast<PMIB_IFTABLE>(data), size, FALSE);
      }))
    return FAIL;
  const auto* table = reinterpret_cast<const MIB_IFTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    MIB_IFROW r;
    r.dwIndex = table->table[i].dwIndex;
    if (DWORD result = GetIfEntry(&r); result != NO_ERROR) {
      yvn_log(LOG_LEVEL_DEBUG, "GetIfEntry failed with error: %s", system_error_text(result));
      continue;
    }
    HOST_IF_ROW row;
    row.index = r.dwIndex;
    row.type = r.dwType;
    row.admin_status = r.dwAdminStatus;
    row.name = description_of(r);
    row.in_octets = r.dwInOctets;
    row.in_ucast = r.dwInUcastPkts;
    row.in_nucast = r.dwInNUcastPkts;
    row.in_discards = r.dwInDiscards;
    row.in_errors = r.dwInErrors;
    row.in_unknown = r.dwInUnknownProtos;
    row.out_octets = r.dwOutOctets;
    row.out_ucast = r.dwOutUcastPkts;
    row.out_nucast = r.dwOutNUcastPkts;
    row.out_discards = r.dwOutDiscards;
    row.out_errors = r.dwOutErrors;
    rows->push_back(std::move(row));
  }
  return SUCCEED;
}

int read_if_addresses(std::vector<HOST_IF_ADDRESS>* addresses) {
  std::vector<unsigned char> buffer;
  if (!read_table("GetIpAddrTable", IP_ADDR_TABLE_SIZE, &buffer,
                  [](unsigned char* data, ULONG* size) {
                    return GetIpAddrTable(reinterpret_cast<PMIB_IPADDRTABLE>(data), size, FALSE);
                  }))
    return FAIL;
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    addresses->push_back({table->table[i].dwIndex, dotted(table->table[i].dwAddr)});
  }
  return SUCCEED;
}

int read_tcp_listen_ports(std::vector<uint16_t>* ports) {
  std::vector<unsigned char> buffer;
  if (!read_table("GetTcpTable", TCP_TABLE_SIZE, &buffer, [](unsigned char* data, ULONG* size) {
        return GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(data), size, TRUE);
      }))
    return FAIL;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    if (table->table[i].dwState == MIB_TCP_STATE_LISTEN)
      ports->push_back(ntohs(static_cast<u_short>(table->table[i].dwLocalPort & 0xFFFF)));
  }
  return SUCCEED;
}
