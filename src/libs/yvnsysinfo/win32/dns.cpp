// The DNS query on Windows: to the server an item names with the query of our own
// (dns_server.cpp), else through DnsQuery_W past the resolver cache, with the record list
// released on every path.
#include <winsock2.h>

#include <windows.h>

// Needs the types of windows.h.
#include <windns.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/common/dns.h"
#include "yvnsysinfo/item_settings.h"

namespace {

struct RECORD_LIST_FREE {
  void operator()(DNS_RECORDW* list) const {
    DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(list), DnsFreeRecordList);
  }
};
using RECORD_LIST = std::unique_ptr<DNS_RECORDW, RECORD_LIST_FREE>;

std::string name_text(const wchar_t* name) {
  if (nullptr == name) return std::string();
  std::string text = wide_to_utf8(name);
  text.resize(std::min(text.size(), DNS_TEXT_SIZE - 1));
  return text;
}

DNS_ANSWER_RECORD read_record(const DNS_RECORDW& rr) {
  DNS_ANSWER_RECORD r;
  if (nullptr != rr.pName) r.name = name_text(rr.pName);
  r.type = rr.wType;
  switch (rr.wType) {
    case DNS_TYPE_A: {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&rr.Data.A.IpAddress);
      char text[16];
      snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      r.address = text;
      break;
    }
    case DNS_TYPE_NS:
    case DNS_TYPE_MD:
    case DNS_TYPE_MF:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_MB:
    case DNS_TYPE_MG:
    case DNS_TYPE_MR:
    case DNS_TYPE_PTR:
      r.host = name_text(rr.Data.PTR.pNameHost);
      break;
    case DNS_TYPE_SOA:
      r.host = name_text(rr.Data.SOA.pNamePrimaryServer);
      r.host2 = name_text(rr.Data.SOA.pNameAdministrator);
      r.soa[0] = rr.Data.SOA.dwSerialNo;
      r.soa[1] = rr.Data.SOA.dwRefresh;
      r.soa[2] = rr.Data.SOA.dwRetry;
      r.soa[3] = rr.Data.SOA.dwExpire;
      r.soa[4] = rr.Data.SOA.dwDefaultTtl;
      break;
    case DNS_TYPE_NULL:
      r.data_length = rr.Data.Null.dwByteCount;
      break;
    case DNS_TYPE_HINFO:
    case DNS_TYPE_TEXT:
      for (DWORD i = 0; i < rr.Data.TXT.dwStringCount; i++) {
        r.strings.push_back(name_text(rr.Data.TXT.pStringArray[i]));
      }
      break;
    case DNS_TYPE_MINFO:
      r.host = name_text(rr.Data.MINFO.pNameMailbox);
      r.host2 = name_text(rr.Data.MINFO.pNameErrorsMailbox);
      break;
    case DNS_TYPE_MX:
      r.preference = rr.Data.MX.wPreference;
      r.host = name_text(rr.Data.MX.pNameExchange);
      break;
    case DNS_TYPE_SRV:
      r.preference = rr.Data.SRV.wPriority;
      r.weight = rr.Data.SRV.wWeight;
      r.port = rr.Data.SRV.wPort;
      r.host = name_text(rr.Data.SRV.pNameTarget);
      break;
    default:
      break;
  }
  return r;
}

}  // namespace

DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  // DnsQuery_W takes IPv4 servers only (and under Wine keeps a list once given).
  if (query.server) {
    return dns_query_server(query, TCP_DEADLINE::after_seconds(item_settings.timeout), records);
  }
  const std::wstring zone = utf8_to_wide(query.zone);
  PDNS_RECORD raw = nullptr;
  DNS_STATUS status = DnsQuery_W(zone.c_str(), static_cast<WORD>(query.type),
                                 DNS_QUERY_BYPASS_CACHE, nullptr, &raw, nullptr);
  RECORD_LIST list(reinterpret_cast<DNS_RECORDW*>(raw));
  if (DNS_INFO_NO_RECORDS == status) return DNS_NO_RECORDS;
  if (0 != status) {
    yvn_log(LOG_LEVEL_DEBUG, "DnsQuery_W() for [%s] failed: %ld", query.zone.c_str(),
            static_cast<long>(status));
    return DNS_FAILED;
  }
  for (const DNS_RECORDW* rr = list.get(); nullptr != rr; rr = rr->pNext) {
    if (DnsSectionAnswer != (rr->Flags.DW & 0x3)) continue;
    records->push_back(read_record(*rr));
  }
  return DNS_ANSWERED;
}
