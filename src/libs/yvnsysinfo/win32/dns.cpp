// The DNS query on Windows, past the resolver cache and never beyond Timeout: DnsQueryEx with a
// completion, cancelled at the deadline, where the system has it and DnsCancelQuery (Windows 8
// and later); on older systems the query of our own to the server an item names
// (dns_server.cpp), and DnsQuery_W for the system's resolver on a thread of its own that is left
// to finish alone at the deadline. Record lists are released on every path.
#include <winsock2.h>

#include <windows.h>

// Needs the types of windows.h.
#include <windns.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "yvncommon/wide.h"
#include "yvnlog/log.h"
#include "yvnsysinfo/common/dns.h"
#include "yvnsysinfo/item_settings.h"

namespace {

// DnsQueryEx and DnsCancelQuery as Microsoft documents them (windns.h of Windows 8 and later;
// MinGW's header has only the result and the completion).
constexpr DNS_STATUS DNS_REQUEST_PENDING_STATUS = 9506;
constexpr ULONG DNS_QUERY_REQUEST_V1 = 1;
constexpr ULONG DNS_QUERY_RESULTS_V1 = 1;
constexpr size_t DNS_ADDR_MAX_SOCKADDR = 32;

struct YVN_DNS_ADDR {
  CHAR MaxSa[DNS_ADDR_MAX_SOCKADDR];
  DWORD DnsAddrUserDword[8];
};

struct YVN_DNS_ADDR_ARRAY {
  DWORD MaxCount;
  DWORD AddrCount;
  DWORD Tag;
  WORD Family;
  WORD WordReserved;
  DWORD Flags;
  DWORD MatchFlag;
  DWORD Reserved1;
  DWORD Reserved2;
  YVN_DNS_ADDR AddrArray[1];
};

struct YVN_DNS_QUERY_REQUEST {
  ULONG Version;
  PCWSTR QueryName;
  WORD QueryType;
  ULONG64 QueryOptions;
  YVN_DNS_ADDR_ARRAY* pDnsServerList;
  ULONG InterfaceIndex;
  PDNS_QUERY_COMPLETION_ROUTINE pQueryCompletionCallback;
  PVOID pQueryContext;
};

struct YVN_DNS_QUERY_CANCEL {
  CHAR Reserved[32];
};

using DNS_QUERY_EX = DNS_STATUS(WINAPI*)(YVN_DNS_QUERY_REQUEST*, DNS_QUERY_RESULT*,
                                         YVN_DNS_QUERY_CANCEL*);
using DNS_CANCEL_QUERY = DNS_STATUS(WINAPI*)(YVN_DNS_QUERY_CANCEL*);

struct QUERY_EX_API {
  DNS_QUERY_EX query = nullptr;
  DNS_CANCEL_QUERY cancel = nullptr;
};

// Both functions, or none: a query that cannot be cancelled is not asked this way.
const QUERY_EX_API* query_ex_api() {
  static const QUERY_EX_API api = [] {
    QUERY_EX_API found;
    if (HMODULE dnsapi = GetModuleHandleW(L"dnsapi.dll")) {
      found.query = reinterpret_cast<DNS_QUERY_EX>(
          reinterpret_cast<void (*)()>(GetProcAddress(dnsapi, "DnsQueryEx")));
      found.cancel = reinterpret_cast<DNS_CANCEL_QUERY>(
          reinterpret_cast<void (*)()>(GetProcAddress(dnsapi, "DnsCancelQuery")));
    }
    return found;
  }();
  return nullptr != api.query && nullptr != api.cancel ? &api : nullptr;
}

// Sends one DNS query and turns the answer section into plain records that own their text.
// dns_query fills the server list, runs the query and hands the returned list to an owner that
// frees it as a whole. read_record then copies each wanted record, passing its names through
// name_text, so nothing in the result points into the freed list.
struct RECORD_LIST_FREE {
  void operator()(DNS_RECORDW* list) const {
    DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(list), DnsFreeRecordList);
  }
};
using RECORD_LIST = std::unique_ptr<DNS_RECORDW, RECORD_LIST_FREE>;

// A null name gives an empty string. The length limit is applied after conversion, so it counts
// UTF-8 bytes, not wide characters.
std::string name_text(const wchar_t* name) {
  if (nullptr == name) return std::string();
  std::string text = wide_to_utf8(name);
  text.resize(std::min(text.size(), DNS_TEXT_SIZE - 1));
  return text;
}

// The record type decides which member of the data union may be read. A type without a case keeps
// just its name and type.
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
    // These types all carry a single host name in the same layout, so the PTR member reads each of
    // them.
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

// What a query's status and record list say; the list is released. Logs nothing: it also runs
// on threads that may outlive the check, and the agent.
DNS_QUERY_STATUS take_outcome(DNS_STATUS status, PDNS_RECORD raw,
                              std::vector<DNS_ANSWER_RECORD>* records) {
  RECORD_LIST list(reinterpret_cast<DNS_RECORDW*>(raw));
  records->clear();
  if (DNS_INFO_NO_RECORDS == status) return DNS_NO_RECORDS;
  if (0 != status) return DNS_FAILED;
  for (const DNS_RECORDW* rr = list.get(); nullptr != rr; rr = rr->pNext) {
    if (DnsSectionAnswer != (rr->Flags.DW & 0x3)) continue;
    records->push_back(read_record(*rr));
  }
  return DNS_ANSWERED;
}

// The status and records a query ended with: `code` is the system's status.
struct DNS_ENDING {
  DNS_STATUS code = 0;
  DNS_QUERY_STATUS status = DNS_FAILED;
  std::vector<DNS_ANSWER_RECORD> records;
};

// The ending of a query that completes on another thread, shared by that thread and the one
// waiting for it (which may give up first). Locked by `lock`.
struct DNS_OUTCOME {
  std::mutex lock;
  std::condition_variable finished_cv;
  bool finished = false;
  DNS_ENDING ending;

  void finish(DNS_ENDING e) {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = std::move(e);
      finished = true;
    }
    finished_cv.notify_all();
  }
  // The ending once it is there, or false at the deadline.
  bool wait(const TCP_DEADLINE& deadline, DNS_ENDING* out) {
    std::unique_lock<std::mutex> guard(lock);
    const auto ready = [this] { return finished; };
    if (deadline.set) {
      if (!finished_cv.wait_until(guard, deadline.at, ready)) return false;
    } else {
      finished_cv.wait(guard, ready);
    }
    *out = std::move(ending);
    return true;
  }
};

// The ending read from a status and record list (released), never throwing: it runs where no
// exception may leave.
DNS_ENDING end_with(DNS_STATUS code, PDNS_RECORD raw) {
  DNS_ENDING e;
  e.code = code;
  try {
    e.status = take_outcome(code, raw, &e.records);
  } catch (...) {
    e.status = DNS_FAILED;
    e.records.clear();
  }
  return e;
}

// The caller's side of an ending: the records into *records, a failure logged.
DNS_QUERY_STATUS report(const char* call, const DNS_QUERY& query, DNS_ENDING e,
                        std::vector<DNS_ANSWER_RECORD>* records) {
  if (DNS_FAILED == e.status) {
    yvn_log(LOG_LEVEL_DEBUG, "%s() for [%s] failed: %ld", call, query.zone.c_str(),
            static_cast<long>(e.code));
  }
  *records = std::move(e.records);
  return e.status;
}

void log_timed_out(const char* call, const DNS_QUERY& query) {
  yvn_log(LOG_LEVEL_DEBUG, "%s() for [%s] gave no answer within %d seconds", call,
          query.zone.c_str(), item_settings.timeout);
}

// One DnsQueryEx call with everything the system may still use after the call has returned
// (the result and the cancel handle, and the request with the name and server list for good
// measure). The completion holds one reference, the calling thread another.
struct EX_QUERY {
  std::wstring name;
  YVN_DNS_ADDR_ARRAY servers{};
  YVN_DNS_QUERY_REQUEST request{};
  DNS_QUERY_RESULT result{};
  YVN_DNS_QUERY_CANCEL cancel{};
  DNS_OUTCOME outcome;
};
using EX_QUERY_REF = std::shared_ptr<EX_QUERY>;

void WINAPI ex_query_completed(PVOID context, PDNS_QUERY_RESULT result) {
  // Takes back the reference handed over with the query; the waiting thread may be gone.
  std::unique_ptr<EX_QUERY_REF> ref(static_cast<EX_QUERY_REF*>(context));
  EX_QUERY& q = **ref;
  if (nullptr == result) result = &q.result;
  q.outcome.finish(end_with(result->QueryStatus, result->pQueryRecords));
}

DNS_QUERY_STATUS query_ex(const QUERY_EX_API& api, const DNS_QUERY& query,
                          const TCP_DEADLINE& deadline, std::vector<DNS_ANSWER_RECORD>* records) {
  auto q = std::make_shared<EX_QUERY>();
  q->name = utf8_to_wide(query.zone);
  q->request.Version = DNS_QUERY_REQUEST_V1;
  q->request.QueryName = q->name.c_str();
  q->request.QueryType = static_cast<WORD>(query.type);
  q->request.QueryOptions = DNS_QUERY_BYPASS_CACHE;
  if (query.server) {
    const NET_ADDR& address = query.server->address;
    q->servers.MaxCount = 1;
    q->servers.AddrCount = 1;
    q->servers.Family = static_cast<WORD>(address.os_family);
    std::memcpy(q->servers.AddrArray[0].MaxSa, address.raw,
                std::min(address.raw_len, sizeof q->servers.AddrArray[0].MaxSa));
    q->request.pDnsServerList = &q->servers;
  }
  q->request.pQueryCompletionCallback = ex_query_completed;
  q->result.Version = DNS_QUERY_RESULTS_V1;
  // Handed over before the call: the completion may come before the call returns.
  auto* completion_ref = std::make_unique<EX_QUERY_REF>(q).release();
  q->request.pQueryContext = completion_ref;
  const DNS_STATUS status = api.query(&q->request, &q->result, &q->cancel);
  if (DNS_REQUEST_PENDING_STATUS != status) {
    // Answered at once: there is no completion, so its reference comes back here.
    std::unique_ptr<EX_QUERY_REF> back(completion_ref);
    return report("DnsQueryEx", query, end_with(status, q->result.pQueryRecords), records);
  }
  DNS_ENDING ending;
  if (q->outcome.wait(deadline, &ending))
    return report("DnsQueryEx", query, std::move(ending), records);
  // `q` keeps the cancel handle valid; the completion still comes, with the query cancelled,
  // and releases what the system hands it.
  api.cancel(&q->cancel);
  log_timed_out("DnsQueryEx", query);
  records->clear();
  return DNS_FAILED;
}

// DnsQuery_W calls running on threads of their own, those given up at their deadline among them.
std::atomic<int> query_threads{0};
// Beyond these a resolver that hangs costs no more threads: the query fails at once.
constexpr int DNS_ABANDONED_MAX = 16;

struct THREAD_QUERY {
  std::wstring name;
  WORD type = 0;
  DNS_OUTCOME outcome;
};

DNS_QUERY_STATUS query_on_thread(const DNS_QUERY& query, const TCP_DEADLINE& deadline,
                                 std::vector<DNS_ANSWER_RECORD>* records) {
  if (query_threads.load() >= DNS_ABANDONED_MAX) {
    yvn_log(LOG_LEVEL_DEBUG, "DnsQuery_W() for [%s] not asked: %d earlier queries still wait",
            query.zone.c_str(), DNS_ABANDONED_MAX);
    return DNS_FAILED;
  }
  auto q = std::make_shared<THREAD_QUERY>();
  q->name = utf8_to_wide(query.zone);
  q->type = static_cast<WORD>(query.type);
  query_threads++;
  try {
    std::thread([q] {
      PDNS_RECORD raw = nullptr;
      DNS_STATUS status =
          DnsQuery_W(q->name.c_str(), q->type, DNS_QUERY_BYPASS_CACHE, nullptr, &raw, nullptr);
      q->outcome.finish(end_with(status, raw));
      query_threads--;
    }).detach();
  } catch (...) {
    query_threads--;
    return DNS_FAILED;
  }
  DNS_ENDING ending;
  if (q->outcome.wait(deadline, &ending))
    return report("DnsQuery_W", query, std::move(ending), records);
  log_timed_out("DnsQuery_W", query);
  records->clear();
  return DNS_FAILED;
}

}  // namespace

DNS_QUERY_STATUS dns_query(const DNS_QUERY& query, std::vector<DNS_ANSWER_RECORD>* records) {
  records->clear();
  const TCP_DEADLINE deadline = TCP_DEADLINE::after_seconds(item_settings.timeout);
  if (const QUERY_EX_API* api = query_ex_api()) return query_ex(*api, query, deadline, records);
  if (query.server) return dns_query_server(query, deadline, records);
  return query_on_thread(query, deadline, records);
}
