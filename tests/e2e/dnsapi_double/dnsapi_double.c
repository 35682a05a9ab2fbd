/* A stand-in for the system's dnsapi.dll, for black-box tests of the DNS items under Wine, whose
   own library has no DnsCancelQuery (so the agent never takes its DnsQueryEx path there). It
   exports the functions the agent and Wine's iphlpapi.dll import and the two the agent looks up,
   with the contracts of Microsoft's documentation:

     DnsQueryEx      request and result of version 1; with a completion routine the call returns
                     DNS_REQUEST_PENDING and the routine is called later, on a thread of the
                     library's, with the result; the result and cancel handle stay in use until
                     then. A query answered at once returns its status and calls no routine.
     DnsCancelQuery  ends a pending query: its routine is called with ERROR_CANCELLED.
     DnsQuery_W      answers in the calling thread.
     DnsFree, DnsRecordListFree   release a record list (DnsFreeRecordList) or a flat block.
     DnsQueryConfig  answers DNS_ERROR_NO_DNS_SERVERS, as on a host without DNS servers.

   What each name gets comes from "dnsapi_script.txt" beside this DLL, read at every query, one
   line per name, tab-separated:
     <name> <answer|sync|silent> <delay ms> <status> [<IPv4 address of the A record>]
   answer: DnsQueryEx completes after the delay, DnsQuery_W returns after it; sync: DnsQueryEx
   returns at once; silent: DnsQueryEx completes only when cancelled, DnsQuery_W returns after
   the delay. A status of 0 comes with one A record in the answer section; a name that is not in
   the script gets DNS_ERROR_RCODE_NAME_ERROR at once.

   Every call is written as a line to "dnsapi_calls.txt" beside this DLL:
     DnsQueryEx|DnsQuery_W <name> <type> <options> <servers: none, or family address port>
     cancel <name> / completed <name> <status> / freed <records> / invalid <what was wrong> */
/* Winsock's headers come before windows.h, which would bring the older winsock.h. */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

/* windns.h needs the types of windows.h. */
#include <windns.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define DNS_REQUEST_PENDING_STATUS 9506
#define FIELD 256

typedef struct {
  CHAR MaxSa[32];
  DWORD DnsAddrUserDword[8];
} ADDR;

typedef struct {
  DWORD MaxCount;
  DWORD AddrCount;
  DWORD Tag;
  WORD Family;
  WORD WordReserved;
  DWORD Flags;
  DWORD MatchFlag;
  DWORD Reserved1;
  DWORD Reserved2;
  ADDR AddrArray[1];
} ADDR_ARRAY;

typedef struct {
  ULONG Version;
  PCWSTR QueryName;
  WORD QueryType;
  ULONG64 QueryOptions;
  ADDR_ARRAY* pDnsServerList;
  ULONG InterfaceIndex;
  PDNS_QUERY_COMPLETION_ROUTINE pQueryCompletionCallback;
  PVOID pQueryContext;
} QUERY_REQUEST;

typedef struct {
  CHAR Reserved[32];
} QUERY_CANCEL;

typedef struct {
  char how[16];
  DWORD delay;
  DNS_STATUS status;
  char address[FIELD];
} SCRIPTED;

/* A pending DnsQueryEx. */
typedef struct {
  char name[FIELD];
  SCRIPTED script;
  DNS_QUERY_RESULT* result;
  PDNS_QUERY_COMPLETION_ROUTINE routine;
  PVOID context;
  HANDLE cancelled;
} PENDING;

static HMODULE self;
static CRITICAL_SECTION log_lock;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    InitializeCriticalSection(&log_lock);
  }
  return TRUE;
}

/* The path of a file beside this DLL. */
static void beside(const wchar_t* name, wchar_t* path, size_t size) {
  DWORD n = GetModuleFileNameW(self, path, (DWORD)size);
  while (n > 0 && path[n - 1] != L'\\') n--;
  path[n] = 0;
  wcsncat(path, name, size - wcslen(path) - 1);
}

static void log_line(const char* format, ...) {
  wchar_t path[MAX_PATH];
  beside(L"dnsapi_calls.txt", path, MAX_PATH);
  EnterCriticalSection(&log_lock);
  FILE* f = _wfopen(path, L"ab");
  if (f != NULL) {
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
  }
  LeaveCriticalSection(&log_lock);
}

static void narrow(PCWSTR wide, char* out, size_t size) {
  size_t i = 0;
  for (; wide != NULL && wide[i] != 0 && i + 1 < size; i++) {
    out[i] = wide[i] < 128 ? (char)wide[i] : '?';
  }
  out[i] = 0;
}

/* The script's line for `name`; false when there is none. */
static int find_script(const char* name, SCRIPTED* out) {
  wchar_t path[MAX_PATH];
  beside(L"dnsapi_script.txt", path, MAX_PATH);
  FILE* f = _wfopen(path, L"rb");
  if (f == NULL) return 0;
  char line[4 * FIELD];
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    char key[FIELD];
    SCRIPTED s;
    memset(&s, 0, sizeof s);
    long status = 0;
    unsigned long delay = 0;
    int n = sscanf(line, "%255[^\t]\t%15[^\t]\t%lu\t%ld\t%255[^\t\r\n]", key, s.how, &delay,
                   &status, s.address);
    if (n >= 4 && _stricmp(key, name) == 0) {
      s.delay = delay;
      s.status = status;
      *out = s;
      found = 1;
    }
  }
  fclose(f);
  return found;
}

static void describe_servers(const char* call, const char* name, WORD type, ULONG64 options,
                             const ADDR_ARRAY* servers) {
  char text[FIELD] = "none";
  if (servers != NULL && servers->AddrCount > 0) {
    const ADDR* a = &servers->AddrArray[0];
    const SOCKADDR_IN* in = (const SOCKADDR_IN*)a->MaxSa;
    if (in->sin_family == AF_INET) {
      const unsigned char* b = (const unsigned char*)&in->sin_addr;
      snprintf(text, sizeof text, "%u %u.%u.%u.%u %u", servers->Family, b[0], b[1], b[2], b[3],
               ntohs(in->sin_port));
    } else if (in->sin_family == AF_INET6) {
      const SOCKADDR_IN6* in6 = (const SOCKADDR_IN6*)a->MaxSa;
      const unsigned char* b = (const unsigned char*)&in6->sin6_addr;
      int at = snprintf(text, sizeof text, "%u ", servers->Family);
      for (int i = 0; i < 16; i += 2) {
        at += snprintf(text + at, sizeof text - at, "%s%x", i ? ":" : "", (b[i] << 8) | b[i + 1]);
      }
      snprintf(text + at, sizeof text - at, " %u", ntohs(in6->sin6_port));
    } else {
      snprintf(text, sizeof text, "%u family-%u", servers->Family, in->sin_family);
    }
  }
  log_line("%s\t%s\t%u\t%llu\t%s", call, name, type, (unsigned long long)options, text);
}

/* One A record in the answer section, allocated as the caller frees it (DnsFree). */
static PDNS_RECORD a_record(const char* name, const char* address) {
  size_t length = strlen(name) + 1;
  DNS_RECORDW* r = (DNS_RECORDW*)calloc(1, sizeof(DNS_RECORDW) + length * sizeof(wchar_t));
  if (r == NULL) return NULL;
  r->pName = (PWSTR)(r + 1);
  for (size_t i = 0; i < length; i++) r->pName[i] = (unsigned char)name[i];
  r->wType = DNS_TYPE_A;
  r->wDataLength = sizeof(DNS_A_DATA);
  r->Flags.S.Section = DnsSectionAnswer;
  r->dwTtl = 60;
  unsigned b[4] = {0, 0, 0, 0};
  sscanf(address, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  unsigned char* ip = (unsigned char*)&r->Data.A.IpAddress;
  for (int i = 0; i < 4; i++) ip[i] = (unsigned char)b[i];
  return (PDNS_RECORD)r;
}

static PDNS_RECORD records_for(const char* name, const SCRIPTED* s) {
  return s->status == 0 && s->address[0] != 0 ? a_record(name, s->address) : NULL;
}

static DWORD WINAPI complete_later(LPVOID arg) {
  PENDING* p = (PENDING*)arg;
  DWORD wait = strcmp(p->script.how, "silent") == 0 ? INFINITE : p->script.delay;
  DNS_STATUS status = p->script.status;
  PDNS_RECORD records = NULL;
  if (WaitForSingleObject(p->cancelled, wait) == WAIT_OBJECT_0) {
    status = ERROR_CANCELLED;
  } else {
    records = records_for(p->name, &p->script);
  }
  p->result->QueryStatus = status;
  p->result->pQueryRecords = records;
  log_line("completed\t%s\t%ld", p->name, (long)status);
  p->routine(p->context, p->result);
  /* Kept: a cancel that comes after the completion must still find its query. */
  return 0;
}

DNS_STATUS WINAPI DnsQueryEx(QUERY_REQUEST* request, DNS_QUERY_RESULT* result,
                             QUERY_CANCEL* cancel) {
  if (request == NULL || result == NULL || request->Version != 1 || result->Version != 1 ||
      request->QueryName == NULL) {
    log_line("invalid\tDnsQueryEx request or result");
    return ERROR_INVALID_PARAMETER;
  }
  char name[FIELD];
  narrow(request->QueryName, name, sizeof name);
  describe_servers("DnsQueryEx", name, request->QueryType, request->QueryOptions,
                   request->pDnsServerList);
  SCRIPTED s;
  if (!find_script(name, &s)) return DNS_ERROR_RCODE_NAME_ERROR;
  if (request->pQueryCompletionCallback == NULL || strcmp(s.how, "sync") == 0) {
    result->QueryStatus = s.status;
    result->pQueryRecords = records_for(name, &s);
    return s.status;
  }
  if (cancel == NULL) {
    log_line("invalid\tDnsQueryEx asynchronous without a cancel handle");
    return ERROR_INVALID_PARAMETER;
  }
  PENDING* p = (PENDING*)calloc(1, sizeof(PENDING));
  if (p == NULL) return ERROR_OUTOFMEMORY;
  strcpy(p->name, name);
  p->script = s;
  p->result = result;
  p->routine = request->pQueryCompletionCallback;
  p->context = request->pQueryContext;
  p->cancelled = CreateEventW(NULL, TRUE, FALSE, NULL);
  memset(cancel, 0, sizeof *cancel);
  memcpy(cancel->Reserved, &p, sizeof p);
  HANDLE thread = CreateThread(NULL, 0, complete_later, p, 0, NULL);
  if (thread == NULL) {
    CloseHandle(p->cancelled);
    free(p);
    return ERROR_OUTOFMEMORY;
  }
  CloseHandle(thread);
  return DNS_REQUEST_PENDING_STATUS;
}

DNS_STATUS WINAPI DnsCancelQuery(QUERY_CANCEL* cancel) {
  if (cancel == NULL) {
    log_line("invalid\tDnsCancelQuery without a handle");
    return ERROR_INVALID_PARAMETER;
  }
  PENDING* p;
  memcpy(&p, cancel->Reserved, sizeof p);
  if (p == NULL) {
    log_line("invalid\tDnsCancelQuery with a handle no query filled");
    return ERROR_INVALID_PARAMETER;
  }
  log_line("cancel\t%s", p->name);
  SetEvent(p->cancelled);
  return ERROR_SUCCESS;
}

DNS_STATUS WINAPI DnsQuery_W(PCWSTR name, WORD type, DWORD options, PIP4_ARRAY servers,
                             PDNS_RECORD* results, PVOID* reserved) {
  (void)reserved;
  if (name == NULL || results == NULL) return ERROR_INVALID_PARAMETER;
  *results = NULL;
  char text[FIELD];
  narrow(name, text, sizeof text);
  char list[FIELD] = "none";
  if (servers != NULL && servers->AddrCount > 0) {
    const unsigned char* b = (const unsigned char*)&servers->AddrArray[0];
    snprintf(list, sizeof list, "2 %u.%u.%u.%u 53", b[0], b[1], b[2], b[3]);
  }
  log_line("DnsQuery_W\t%s\t%u\t%lu\t%s", text, type, (unsigned long)options, list);
  SCRIPTED s;
  if (!find_script(text, &s)) return DNS_ERROR_RCODE_NAME_ERROR;
  Sleep(s.delay);
  *results = records_for(text, &s);
  log_line("completed\t%s\t%ld", text, (long)s.status);
  return s.status;
}

static void free_list(PDNS_RECORD list) {
  int count = 0;
  while (list != NULL) {
    PDNS_RECORD next = list->pNext;
    free(list);
    list = next;
    count++;
  }
  log_line("freed\t%d", count);
}

VOID WINAPI DnsFree(PVOID data, DNS_FREE_TYPE type) {
  if (data == NULL) return;
  if (type == DnsFreeRecordList) {
    free_list((PDNS_RECORD)data);
  } else {
    free(data);
  }
}

/* windns.h makes the name a macro for DnsFree; the library still exports it. */
#undef DnsRecordListFree
VOID WINAPI DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE type);
VOID WINAPI DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE type) {
  (void)type;
  free_list(list);
}

DNS_STATUS WINAPI DnsQueryConfig(DNS_CONFIG_TYPE config, DWORD flag, PWSTR adapter, PVOID reserved,
                                 PVOID buffer, PDWORD length) {
  (void)config;
  (void)flag;
  (void)adapter;
  (void)reserved;
  (void)buffer;
  (void)length;
  return DNS_ERROR_NO_DNS_SERVERS;
}
