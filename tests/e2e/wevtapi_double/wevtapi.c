/* A stand-in for the system's wevtapi.dll, for black-box tests of eventlog[] items under Wine
   (whose own library aborts on most of these calls). It serves the events of the file
   "wevtapi-records.txt" beside this DLL, read again whenever a log is opened or queried, with the
   documented status codes and buffer-size rules of the functions the agent imports.

   The file holds UTF-8 lines of tab-separated fields:
     log    <channel>
     event  <channel> <record id> <provider> <event id> <level> <keywords> <unix time>
            <1: the provider has metadata, 0: none> <message>
     fail   <channel> <record id> <error>
            the result set of a query of the channel fails (as when the event log service goes
            away) when it comes to that event: that EvtNext and every later one fail with the
            error
   Events are served in the order of the file, or in reverse for a query that asks for it. */
#include <windows.h>
/* winevt.h needs the types of windows.h. */
#include <winevt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Serves event log records from a text file through the Windows Event Log interface. Opening a
   log, querying it or opening a provider's metadata loads the file afresh, copies what is needed
   into a heap object and frees the rest. A handle is the address of such an object, whose kind is
   checked before use. Reading goes from EvtQuery through repeated EvtNext calls to EvtRender and
   EvtFormatMessage, and handles are released with EvtClose. Failures are reported through the last
   error code. */
#define MAX_EVENTS 512
#define MAX_CHANNELS 16
#define FIELD 512
/* The number of values EvtRender fills in and the number of paths EvtCreateRenderContext insists
   on; both must change together with the v[] assignments. */
#define RENDER_VALUES 7

/* Holds its texts inline and has no pointers, so plain assignment makes a full copy that outlives
   the loaded file. */
typedef struct {
  wchar_t channel[FIELD];
  ULONGLONG record_id;
  wchar_t provider[FIELD];
  unsigned event_id;
  unsigned level;
  ULONGLONG keywords;
  ULONGLONG unix_time;
  int metadata;
  wchar_t message[FIELD];
} EVENT;

typedef struct {
  wchar_t channel[FIELD];
  ULONGLONG record_id;
  DWORD error;
} FAILURE;

typedef struct {
  wchar_t channels[MAX_CHANNELS][FIELD];
  int channel_count;
  EVENT* events;
  int event_count;
  FAILURE failures[MAX_CHANNELS];
  int failure_count;
} RECORDS;

/* Starts at 1 so that a zeroed object matches no kind. */
enum KIND { LOG_OBJECT = 1, CONTEXT_OBJECT, QUERY_OBJECT, EVENT_OBJECT, METADATA_OBJECT };

typedef struct {
  enum KIND kind;
  ULONGLONG count; /* log: its records */
  EVENT* events;   /* query: its events; event: the one event */
  int event_count;
  int next;
  int fail_at; /* query: the index of the event its result set fails at, or -1 */
  DWORD error; /* query: the error its result set fails with */
  wchar_t provider[FIELD];
} OBJECT;

static HMODULE self;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) self = instance;
  return TRUE;
}

static void to_wide(const char* text, wchar_t* out) {
  /* Text that does not fit in FIELD characters with its terminator becomes empty and is not cut
     short. */
  if (!MultiByteToWideChar(CP_UTF8, 0, text, -1, out, FIELD)) out[0] = L'\0';
}

/* Splits a line at tabs in place; returns the number of fields. */
static int split(char* line, char** fields, int max) {
  int n = 0;
  char* at = line;
  /* Empty fields are kept. At the maximum, the last field still ends at its tab and the rest is
     dropped: "a", "b", "c" with max 2 yields "a" and "b". A message therefore ends at its first
     tab. */
  while (n < max) {
    fields[n++] = at;
    char* tab = strchr(at, '\t');
    if (!tab) break;
    *tab = '\0';
    at = tab + 1;
  }
  return n;
}

static void load(RECORDS* r) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  memset(r, 0, sizeof(*r));
  r->events = (EVENT*)calloc(MAX_EVENTS, sizeof(EVENT));
  if (!r->events || n == 0 || n >= MAX_PATH) return;
  wchar_t* slash = wcsrchr(path, L'\\');
  if (!slash) return;
  wcscpy(slash + 1, L"wevtapi-records.txt");
  FILE* f = _wfopen(path, L"rb");
  if (!f) return;
  char line[4 * FIELD];
  while (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    char* fields[10];
    int count = split(line, fields, 10);
    if (count == 2 && strcmp(fields[0], "log") == 0 && r->channel_count < MAX_CHANNELS) {
      to_wide(fields[1], r->channels[r->channel_count++]);
    } else if (count == 4 && strcmp(fields[0], "fail") == 0 && r->failure_count < MAX_CHANNELS) {
      FAILURE* f = &r->failures[r->failure_count++];
      to_wide(fields[1], f->channel);
      f->record_id = _strtoui64(fields[2], NULL, 10);
      f->error = (DWORD)strtoul(fields[3], NULL, 10);
    } else if (count == 10 && strcmp(fields[0], "event") == 0 && r->event_count < MAX_EVENTS) {
      EVENT* e = &r->events[r->event_count++];
      to_wide(fields[1], e->channel);
      e->record_id = _strtoui64(fields[2], NULL, 10);
      to_wide(fields[3], e->provider);
      e->event_id = (unsigned)strtoul(fields[4], NULL, 10);
      e->level = (unsigned)strtoul(fields[5], NULL, 10);
      e->keywords = _strtoui64(fields[6], NULL, 0);
      e->unix_time = _strtoui64(fields[7], NULL, 10);
      e->metadata = atoi(fields[8]);
      to_wide(fields[9], e->message);
    }
  }
  fclose(f);
}

/* A NULL channel is reported as absent, which also keeps NULL away from the _wcsicmp calls that
   follow in the callers. Events whose channel has no "log" line cannot be reached. */
static int has_channel(const RECORDS* r, LPCWSTR channel) {
  for (int i = 0; i < r->channel_count; i++) {
    if (channel && _wcsicmp(r->channels[i], channel) == 0) return 1;
  }
  return 0;
}

/* Zeroed memory gives a NULL events pointer and a read position of 0. Returns NULL when memory
   runs out. */
static OBJECT* make(enum KIND kind) {
  OBJECT* o = (OBJECT*)calloc(1, sizeof(OBJECT));
  if (o) o->kind = kind;
  return o;
}

/* Gives NULL for a NULL handle or one of another kind. It reads the object to find out, so the
   handle must not have been closed. */
static OBJECT* object(EVT_HANDLE h, enum KIND kind) {
  OBJECT* o = (OBJECT*)h;
  return o && o->kind == kind ? o : NULL;
}

static BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

EVT_HANDLE WINAPI EvtOpenLog(EVT_HANDLE session, LPCWSTR path, DWORD flags) {
  (void)session;
  RECORDS r;
  load(&r);
  OBJECT* o = NULL;
  if (flags != EvtOpenChannelPath || !has_channel(&r, path)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
  } else if ((o = make(LOG_OBJECT)) != NULL) {
    /* The count is taken once, at opening. Records added to the file later show only in a newly
       opened log. */
    for (int i = 0; i < r.event_count; i++) {
      if (_wcsicmp(r.events[i].channel, path) == 0) o->count++;
    }
  }
  free(r.events);
  return (EVT_HANDLE)o;
}

BOOL WINAPI EvtGetLogInfo(EVT_HANDLE log, EVT_LOG_PROPERTY_ID id, DWORD size, PEVT_VARIANT value,
                          PDWORD used) {
  OBJECT* o = object(log, LOG_OBJECT);
  if (!o || id != EvtLogNumberOfLogRecords || !used) return fail(ERROR_INVALID_PARAMETER);
  *used = sizeof(EVT_VARIANT);
  /* The needed size has already been stored, so a first call with size 0 tells the caller how much
     to allocate. */
  if (size < sizeof(EVT_VARIANT) || !value) return fail(ERROR_INSUFFICIENT_BUFFER);
  memset(value, 0, sizeof(*value));
  value->UInt64Val = o->count;
  value->Type = EvtVarTypeUInt64;
  return TRUE;
}

EVT_HANDLE WINAPI EvtCreateRenderContext(DWORD count, LPCWSTR* paths, DWORD flags) {
  /* Only the number of paths is checked, not their text; EvtRender returns its values in a fixed
     order whatever was asked for. */
  if (count != RENDER_VALUES || !paths || flags != EvtRenderContextValues) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  return (EVT_HANDLE)make(CONTEXT_OBJECT);
}

/* "Event/System[EventRecordID>N]" or "...>=N"; no query selects every event. */
static int parse_query(LPCWSTR query, ULONGLONG* from) {
  static const wchar_t prefix[] = L"Event/System[EventRecordID>";
  *from = 0;
  if (!query) return 1;
  size_t n = wcslen(prefix);
  if (wcsncmp(query, prefix, n) != 0) return 0;
  /* Used both as a flag and as the number of characters to skip. ">=100]" starts from record 100,
     while ">100]" starts from 101. */
  int inclusive = query[n] == L'=';
  wchar_t* end = NULL;
  ULONGLONG value = _wcstoui64(query + n + inclusive, &end, 10);
  /* Nothing may follow the number except the closing bracket, so a query with further conditions
     is refused rather than half applied. */
  if (!end || wcscmp(end, L"]") != 0) return 0;
  *from = inclusive ? value : value + 1;
  return 1;
}

EVT_HANDLE WINAPI EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
  (void)session;
  ULONGLONG from = 0;
  const DWORD directions = EvtQueryForwardDirection | EvtQueryReverseDirection;
  if ((flags & directions) == directions) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  if (!(flags & EvtQueryChannelPath) || !parse_query(query, &from)) {
    SetLastError(ERROR_EVT_INVALID_QUERY);
    return NULL;
  }
  RECORDS r;
  load(&r);
  OBJECT* o = NULL;
  if (!has_channel(&r, path)) {
    SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
  } else if ((o = make(QUERY_OBJECT)) != NULL) {
    o->events = (EVENT*)calloc(r.event_count + 1, sizeof(EVENT));
    for (int i = 0; o->events && i < r.event_count; i++) {
      const EVENT* e = &r.events[(flags & EvtQueryReverseDirection) ? r.event_count - 1 - i : i];
      if (_wcsicmp(e->channel, path) == 0 && e->record_id >= from) {
        o->events[o->event_count++] = *e;
      }
    }
    o->fail_at = -1;
    for (int i = 0; i < o->event_count && o->fail_at < 0; i++) {
      for (int f = 0; f < r.failure_count; f++) {
        if (_wcsicmp(r.failures[f].channel, path) == 0 &&
            r.failures[f].record_id == o->events[i].record_id) {
          o->fail_at = i;
          o->error = r.failures[f].error;
        }
      }
    }
  }
  free(r.events);
  return (EVT_HANDLE)o;
}

BOOL WINAPI EvtNext(EVT_HANDLE results, DWORD size, EVT_HANDLE* events, DWORD timeout, DWORD flags,
                    PDWORD returned) {
  (void)timeout;
  OBJECT* q = object(results, QUERY_OBJECT);
  if (!q || size < 1 || !events || !returned || flags != 0) return fail(ERROR_INVALID_PARAMETER);
  *returned = 0;
  /* A failed result set stays failed; it does not go on with the events after. */
  if (q->fail_at >= 0 && q->next >= q->fail_at) return fail(q->error);
  if (q->next >= q->event_count) return fail(ERROR_NO_MORE_ITEMS);
  OBJECT* e = make(EVENT_OBJECT);
  if (!e || !(e->events = (EVENT*)malloc(sizeof(EVENT)))) return fail(ERROR_OUTOFMEMORY);
  *e->events = q->events[q->next++];
  e->event_count = 1;
  events[0] = (EVT_HANDLE)e;
  *returned = 1;
  return TRUE;
}

BOOL WINAPI EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD size,
                      PVOID buffer, PDWORD used, PDWORD count) {
  OBJECT* e = object(fragment, EVENT_OBJECT);
  if (!object(context, CONTEXT_OBJECT) || !e || flags != EvtRenderEventValues || !used || !count) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const EVENT* ev = e->events;
  DWORD text = (DWORD)((wcslen(ev->provider) + 1) * sizeof(wchar_t));
  /* In bytes: the value array comes first and the provider name directly after it. The name "App"
     adds 8 bytes, four characters of two bytes each. */
  DWORD needed = RENDER_VALUES * sizeof(EVT_VARIANT) + text;
  *used = needed;
  *count = RENDER_VALUES;
  if (size < needed || !buffer) return fail(ERROR_INSUFFICIENT_BUFFER);
  EVT_VARIANT* v = (EVT_VARIANT*)buffer;
  memset(buffer, 0, needed);
  /* The string lives in the caller's buffer, so v[0] is valid only as long as that buffer is. */
  wchar_t* provider = (wchar_t*)(v + RENDER_VALUES);
  memcpy(provider, ev->provider, text);
  v[0].StringVal = provider;
  v[0].Type = EvtVarTypeString;
  /* This position has no value in the records file, so readers must check the type before using
     it. */
  v[1].Type = EvtVarTypeNull;
  v[2].UInt64Val = ev->record_id;
  v[2].Type = EvtVarTypeUInt64;
  v[3].UInt16Val = (UINT16)ev->event_id;
  v[3].Type = EvtVarTypeUInt16;
  v[4].ByteVal = (UINT8)ev->level;
  v[4].Type = EvtVarTypeByte;
  v[5].UInt64Val = ev->keywords;
  v[5].Type = EvtVarTypeHexInt64;
  /* Converts Unix seconds to FILETIME, which counts 100-nanosecond steps from 1601. Time 0 becomes
     116444736000000000, the start of 1970. */
  v[6].FileTimeVal = ev->unix_time * 10000000ULL + 116444736000000000ULL;
  v[6].Type = EvtVarTypeFileTime;
  return TRUE;
}

EVT_HANDLE WINAPI EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisher, LPCWSTR file,
                                           LCID locale, DWORD flags) {
  (void)session;
  (void)file;
  (void)locale;
  (void)flags;
  RECORDS r;
  load(&r);
  OBJECT* o = NULL;
  /* One event flagged as having metadata is enough for its provider to be found. Unlike channels,
     provider names are compared with case. */
  for (int i = 0; publisher && i < r.event_count && !o; i++) {
    if (r.events[i].metadata && wcscmp(r.events[i].provider, publisher) == 0) {
      if ((o = make(METADATA_OBJECT)) != NULL) wcscpy(o->provider, publisher);
    }
  }
  free(r.events);
  if (!o) SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
  return (EVT_HANDLE)o;
}

BOOL WINAPI EvtFormatMessage(EVT_HANDLE metadata, EVT_HANDLE event, DWORD id, DWORD value_count,
                             PEVT_VARIANT values, DWORD flags, DWORD size, LPWSTR buffer,
                             PDWORD used) {
  (void)id;
  (void)value_count;
  (void)values;
  OBJECT* e = object(event, EVENT_OBJECT);
  if (!object(metadata, METADATA_OBJECT) || !e || flags != EvtFormatMessageEvent || !used) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  /* Decided per event: the provider may have opened thanks to another record, and this one can
     still have no message. */
  if (!e->events->metadata) return fail(ERROR_EVT_MESSAGE_NOT_FOUND);
  /* Counted in characters including the terminator, whereas EvtRender reports bytes. */
  DWORD needed = (DWORD)wcslen(e->events->message) + 1;
  *used = needed;
  if (size < needed || !buffer) return fail(ERROR_INSUFFICIENT_BUFFER);
  memcpy(buffer, e->events->message, needed * sizeof(wchar_t));
  return TRUE;
}

BOOL WINAPI EvtClose(EVT_HANDLE handle) {
  OBJECT* o = (OBJECT*)handle;
  if (!o) return fail(ERROR_INVALID_HANDLE);
  /* The array is NULL for kinds without events, and free accepts that. Query and event handles
     hold separate copies, so they can be closed in either order. */
  free(o->events);
  free(o);
  return TRUE;
}
