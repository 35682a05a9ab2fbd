/* A stand-in for pdh.dll in black-box tests of the unmodified .exe under Wine, whose own PDH is
   a stub. It exports the PDH functions the agent imports, with their documented status codes,
   buffer-size rules and raw and formatted values, and serves the counters that the file
   "pdh_script.txt" beside it describes, one line each, fields separated by tabs:

     name     <index> <name>              a counter or object name by index
     counter  <path> <rate|instant> <v1,v2,...>
                                          the value at collection n is v_n (the last repeats);
                                          a rate needs an older reading, as processor time
     exists   <path> <from> <until>       the instance exists from collection <from> up to,
                                          not including, <until> (0: for good)
     fail_collect <from> <until>          collections in that range fail with PDH_NO_DATA
     fail_read    <path> <from> <until>   readings in that range carry PDH_CSTATUS_INVALID_DATA
     negative     <path> <from> <until>   calculations from those readings report a negative
                                          denominator
     fail_open    <status>                every PdhOpenQueryW fails with that status (0x... hex)
     trace                                each query opened and closed and each counter added
                                          and removed is written to "pdh_trace.txt" beside it:
                                            open <query>
                                            add <query> <status> <counter or 0> <path>
                                            remove <counter>
                                            close <query> <counters still in it>

   Collections are counted over all queries, from 1. The script is read at the first call.
   A counter whose instance does not exist yet is added all the same: PdhAddCounterW then
   returns PDH_CSTATUS_NO_INSTANCE with the counter's handle, and its readings carry that status
   until the instance exists. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

/* Plays back scripted counter values through the PDH interface. Functions that touch shared state
   call enter(), which takes the lock and loads the script on first use, then work on the slot
   table and finish with leave(). A caller opens a query, adds counters, collects, fetches raw
   readings and has them calculated. Each raw reading carries its collection number, and the
   calculation picks the scripted value by that number, so a result depends on the reading passed
   in and not on how many collections have happened since. */
typedef LONG PDH_STATUS;
typedef HANDLE PDH_HQUERY;
typedef HANDLE PDH_HCOUNTER;

/* FirstValue holds the collection number and SecondValue a multiple of it.
   PdhCalculateCounterFromRawValue depends on both, so callers must hand readings back unchanged. */
typedef struct {
  DWORD CStatus;
  FILETIME TimeStamp;
  LONGLONG FirstValue;
  LONGLONG SecondValue;
  DWORD MultiCount;
} RAW_COUNTER;

/* Only one union member is meaningful, the one chosen by the format flag of the calculation, and
   only when CStatus is valid. */
typedef struct {
  DWORD CStatus;
  union {
    LONG longValue;
    double doubleValue;
    LONGLONG largeValue;
    LPCSTR AnsiStringValue;
    LPCWSTR WideStringValue;
  };
} FMT_COUNTERVALUE;

typedef struct {
  LPWSTR szMachineName;
  LPWSTR szObjectName;
  LPWSTR szInstanceName;
  LPWSTR szParentInstance;
  DWORD dwInstanceIndex;
  LPWSTR szCounterName;
} COUNTER_PATH_ELEMENTS_W;

#define CSTATUS_VALID_DATA 0x00000000L
#define CSTATUS_NO_INSTANCE ((PDH_STATUS)0x800007D1L)
#define MORE_DATA ((PDH_STATUS)0x800007D2L)
#define NO_DATA_STATUS ((PDH_STATUS)0x800007D5L)
#define CALC_NEGATIVE_DENOMINATOR ((PDH_STATUS)0x800007D6L)
#define CSTATUS_NO_OBJECT ((PDH_STATUS)0xC0000BB8L)
#define CSTATUS_INVALID_DATA ((PDH_STATUS)0xC0000BBAL)
#define INVALID_HANDLE ((PDH_STATUS)0xC0000BBCL)
#define MEMORY_ALLOCATION_FAILURE ((PDH_STATUS)0xC0000BBBL)
#define INVALID_ARGUMENT ((PDH_STATUS)0xC0000BBDL)

#define FMT_LONG 0x00000100
#define FMT_DOUBLE 0x00000200
#define FMT_LARGE 0x00000400
#define FMT_NOCAP100 0x00008000

/* These limits size static tables. One SCRIPTED takes about 10 KB, mostly its values, so the
   script table is several megabytes and belongs in static storage, not on a stack. */
#define MAX_SCRIPTED 512
#define MAX_VALUES 1024
#define MAX_HANDLES 4096

typedef struct {
  int from, until;
} RANGE;

/* One "counter" line. Its position in the table is what slots store, so entries are only appended
   and never moved. */
typedef struct {
  wchar_t path[1024];
  int rate;
  double values[MAX_VALUES];
  int value_count;
  RANGE exists;
  RANGE read_failures;
  RANGE negative;
} SCRIPTED;

typedef struct {
  unsigned index;
  wchar_t name[256];
} NAME;

/* Queries and counters share one table, told apart by is_query. The slot's index is itself the
   handle value given to the caller. */
typedef struct {
  int used;
  int is_query;
  int query;    /* for a counter: its query's slot */
  int scripted; /* for a counter: its script entry */
  int has_raw;
  RAW_COUNTER raw;
} SLOT;

static CRITICAL_SECTION lock;
static HMODULE self;
static int loaded;
static SCRIPTED scripts[MAX_SCRIPTED];
static int script_count;
static NAME names[MAX_SCRIPTED];
static int name_count;
static RANGE collect_failures = {-1, -1};
static PDH_STATUS open_failure = ERROR_SUCCESS;
static FILE* trace_file;
static int collections;
static SLOT slots[MAX_HANDLES];

/* The range is half open: {5, 8} covers 5, 6 and 7, and {5, 0} covers 5 and everything after. A
   zeroed RANGE therefore matches every collection, which is why an unused range must be set to -1
   and not left at 0. */
static int in_range(RANGE r, int n) { return n >= r.from && (r.until == 0 || n < r.until); }

static void to_wide(const char* text, wchar_t* out, int size) {
  /* The conversion also fails when the text does not fit, and the result is then an empty string,
     not a shortened one. */
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, size) == 0) out[0] = 0;
}

/* Ignores case and returns the first match, so a second "counter" line for the same path is never
   reached. */
static int find_script(const wchar_t* path) {
  for (int i = 0; i < script_count; i++) {
    if (_wcsicmp(scripts[i].path, path) == 0) return i;
  }
  return -1;
}

static RANGE parse_range(char* from, char* until) {
  RANGE r;
  /* Missing bounds mean from the first collection and without end. The fields "3" and "5" cover
     collections 3 and 4. */
  r.from = from ? atoi(from) : 1;
  r.until = until ? atoi(until) : 0;
  return r;
}

/* A file beside this DLL. */
static FILE* open_beside(const wchar_t* name, const wchar_t* mode) {
  wchar_t file[MAX_PATH];
  DWORD length = GetModuleFileNameW(self, file, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return NULL;
  wchar_t* slash = wcsrchr(file, L'\\');
  if (slash == NULL || (size_t)(slash + 1 - file) + wcslen(name) >= MAX_PATH) return NULL;
  wcscpy(slash + 1, name);
  return _wfopen(file, mode);
}

static void trace(const char* format, ...) {
  if (trace_file == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(trace_file, format, args);
  va_end(args);
  fputc('\n', trace_file);
  fflush(trace_file);
}

static void load_script(void) {
  FILE* in = open_beside(L"pdh_script.txt", L"rb");
  if (in == NULL) return;
  char line[16384];
  while (fgets(line, sizeof line, in) != NULL) {
    line[strcspn(line, "\r\n")] = 0;
    char* fields[5] = {0};
    int n = 0;
    char* next = line;
    while (n < 5 && next != NULL) {
      fields[n++] = next;
      next = strchr(next, '\t');
      if (next != NULL) *next++ = 0;
    }
    if (strcmp(fields[0], "trace") == 0) {
      if (trace_file == NULL) trace_file = open_beside(L"pdh_trace.txt", L"wb");
      continue;
    }
    if (n < 2) continue;
    wchar_t path[1024];
    if (strcmp(fields[0], "name") == 0 && n >= 3 && name_count < MAX_SCRIPTED) {
      names[name_count].index = (unsigned)strtoul(fields[1], NULL, 10);
      to_wide(fields[2], names[name_count].name, 256);
      name_count++;
    } else if (strcmp(fields[0], "counter") == 0 && n >= 4 && script_count < MAX_SCRIPTED) {
      SCRIPTED* s = &scripts[script_count++];
      memset(s, 0, sizeof *s);
      to_wide(fields[1], s->path, 1024);
      s->rate = strcmp(fields[2], "rate") == 0;
      s->exists.from = 1;
      s->read_failures.from = -1;
      s->read_failures.until = -1;
      s->negative = s->read_failures;
      for (char* v = strtok(fields[3], ","); v != NULL && s->value_count < MAX_VALUES;
           v = strtok(NULL, ","))
        s->values[s->value_count++] = strtod(v, NULL);
    } else if (strcmp(fields[0], "fail_open") == 0) {
      open_failure = (PDH_STATUS)strtoul(fields[1], NULL, 16);
    } else if (strcmp(fields[0], "fail_collect") == 0) {
      collect_failures = parse_range(fields[1], n >= 3 ? fields[2] : NULL);
    } else {
      to_wide(fields[1], path, 1024);
      int i = find_script(path);
      if (i < 0) continue;
      RANGE r = parse_range(n >= 3 ? fields[2] : NULL, n >= 4 ? fields[3] : NULL);
      if (strcmp(fields[0], "exists") == 0) scripts[i].exists = r;
      if (strcmp(fields[0], "fail_read") == 0) scripts[i].read_failures = r;
      if (strcmp(fields[0], "negative") == 0) scripts[i].negative = r;
    }
  }
  fclose(in);
}

/* Loading happens under the lock, so no other thread sees half-filled tables. Every call needs a
   matching leave() on each way out. */
static void enter(void) {
  EnterCriticalSection(&lock);
  if (!loaded) {
    /* Set before loading, so a missing script is not looked for again; the tables then stay empty
       and every path is unknown. */
    loaded = 1;
    load_script();
  }
}

static void leave(void) { LeaveCriticalSection(&lock); }

/* Returns the lowest free slot, or 0 when the table is full. Index 0 is never handed out because
   it would be a NULL handle. Clearing the slot matters on reuse: an old has_raw would expose the
   previous counter's reading. */
static int new_slot(void) {
  for (int i = 1; i < MAX_HANDLES; i++) {
    if (!slots[i].used) {
      memset(&slots[i], 0, sizeof slots[i]);
      slots[i].used = 1;
      return i;
    }
  }
  return 0;
}

/* Turns a handle into its slot, or 0 if it is out of range, closed or of the other kind. This is
   how a counter passed as a query becomes INVALID_HANDLE. */
static int slot_of(HANDLE handle, int is_query) {
  INT_PTR i = (INT_PTR)handle;
  if (i <= 0 || i >= MAX_HANDLES || !slots[i].used || slots[i].is_query != is_query) return 0;
  return (int)i;
}

/* Whether a path names a counter that exists now (before the next collection). A counter whose
   instance does not exist yet is still known: *scripted is set with PDH_CSTATUS_NO_INSTANCE. */
static PDH_STATUS check_path(LPCWSTR path, int* scripted) {
  if (path == NULL) return INVALID_ARGUMENT;
  int i = find_script(path);
  if (i < 0) return CSTATUS_NO_OBJECT;
  *scripted = i;
  if (!in_range(scripts[i].exists, collections + 1)) return CSTATUS_NO_INSTANCE;
  return ERROR_SUCCESS;
}

static int counters_in(int q) {
  int n = 0;
  for (int i = 1; i < MAX_HANDLES; i++) {
    if (slots[i].used && !slots[i].is_query && slots[i].query == q) n++;
  }
  return n;
}

PDH_STATUS WINAPI PdhOpenQueryW(LPCWSTR source, DWORD_PTR user_data, PDH_HQUERY* query) {
  (void)user_data;
  if (query == NULL || source != NULL) return INVALID_ARGUMENT;
  enter();
  PDH_STATUS status = open_failure;
  int i = 0;
  if (status == ERROR_SUCCESS) {
    i = new_slot();
    if (i != 0) {
      slots[i].is_query = 1;
      trace("open %d", i);
    } else {
      status = MEMORY_ALLOCATION_FAILURE;
    }
  }
  leave();
  if (status != ERROR_SUCCESS) return status;
  *query = (PDH_HQUERY)(INT_PTR)i;
  return ERROR_SUCCESS;
}

PDH_STATUS WINAPI PdhCloseQuery(PDH_HQUERY query) {
  enter();
  int q = slot_of(query, 1);
  if (q != 0) {
    trace("close %d %d", q, counters_in(q));
    for (int i = 1; i < MAX_HANDLES; i++) {
      if (slots[i].used && !slots[i].is_query && slots[i].query == q) slots[i].used = 0;
    }
    slots[q].used = 0;
  }
  leave();
  return q != 0 ? ERROR_SUCCESS : INVALID_HANDLE;
}

PDH_STATUS WINAPI PdhAddCounterW(PDH_HQUERY query, LPCWSTR path, DWORD_PTR user_data,
                                 PDH_HCOUNTER* counter) {
  (void)user_data;
  if (counter == NULL) return INVALID_ARGUMENT;
  enter();
  PDH_STATUS status = INVALID_HANDLE;
  int q = slot_of(query, 1);
  int scripted = -1;
  int c = 0;
  if (q != 0) status = check_path(path, &scripted);
  /* An instance that does not exist yet may come: its counter is added all the same. */
  if (q != 0 && (status == ERROR_SUCCESS || status == CSTATUS_NO_INSTANCE)) {
    c = new_slot();
    if (c == 0) {
      status = MEMORY_ALLOCATION_FAILURE;
    } else {
      slots[c].query = q;
      slots[c].scripted = scripted;
      *counter = (PDH_HCOUNTER)(INT_PTR)c;
    }
  }
  if (q != 0) trace("add %d 0x%08lX %d %ls", q, (unsigned long)status, c, path ? path : L"");
  leave();
  return status;
}

PDH_STATUS WINAPI PdhRemoveCounter(PDH_HCOUNTER counter) {
  enter();
  int c = slot_of(counter, 0);
  if (c != 0) {
    slots[c].used = 0;
    trace("remove %d", c);
  }
  leave();
  return c != 0 ? ERROR_SUCCESS : INVALID_HANDLE;
}

PDH_STATUS WINAPI PdhValidatePathW(LPCWSTR path) {
  enter();
  int scripted = -1;
  PDH_STATUS status = check_path(path, &scripted);
  leave();
  return status;
}

PDH_STATUS WINAPI PdhCollectQueryData(PDH_HQUERY query) {
  enter();
  PDH_STATUS status = INVALID_HANDLE;
  int q = slot_of(query, 1);
  if (q != 0) {
    /* Counted before the failure test, so failed collections use up a number too: if collection 2
       fails, the next one reads the third value. */
    int n = ++collections;
    /* Stays in force for a scripted failure and for a query without counters. In the failure case
       the counters keep their previous readings. */
    status = NO_DATA_STATUS;
    if (!in_range(collect_failures, n)) {
      FILETIME now;
      GetSystemTimeAsFileTime(&now);
      for (int i = 1; i < MAX_HANDLES; i++) {
        if (!slots[i].used || slots[i].is_query || slots[i].query != q) continue;
        const SCRIPTED* s = &scripts[slots[i].scripted];
        RAW_COUNTER* raw = &slots[i].raw;
        memset(raw, 0, sizeof *raw);
        raw->TimeStamp = now;
        raw->FirstValue = n;
        /* Grows with each collection, 30000000 for the third, which lets the calculation notice
           readings passed in the wrong order. */
        raw->SecondValue = (LONGLONG)n * 10000000;
        /* A missing instance takes precedence over a read failure. Both appear only in the
           counter's CStatus, while the collection itself still succeeds. */
        if (!in_range(s->exists, n))
          raw->CStatus = (DWORD)CSTATUS_NO_INSTANCE;
        else if (in_range(s->read_failures, n))
          raw->CStatus = (DWORD)CSTATUS_INVALID_DATA;
        slots[i].has_raw = 1;
        status = ERROR_SUCCESS;
      }
    }
  }
  leave();
  return status;
}

PDH_STATUS WINAPI PdhGetRawCounterValue(PDH_HCOUNTER counter, LPDWORD type, RAW_COUNTER* raw) {
  if (raw == NULL) return INVALID_ARGUMENT;
  enter();
  int c = slot_of(counter, 0);
  if (c != 0) {
    if (type != NULL) *type = scripts[slots[c].scripted].rate ? 0x20410500 : 0x00010000;
    if (slots[c].has_raw) {
      *raw = slots[c].raw;
    } else {
      /* Before the first collection the call succeeds but the reading is marked invalid, so
         callers must look at CStatus as well as the return value. */
      memset(raw, 0, sizeof *raw);
      raw->CStatus = (DWORD)CSTATUS_INVALID_DATA;
    }
  }
  leave();
  return c != 0 ? ERROR_SUCCESS : INVALID_HANDLE;
}

PDH_STATUS WINAPI PdhCalculateCounterFromRawValue(PDH_HCOUNTER counter, DWORD format,
                                                  RAW_COUNTER* newer, RAW_COUNTER* older,
                                                  FMT_COUNTERVALUE* value) {
  if (newer == NULL || value == NULL) return INVALID_ARGUMENT;
  enter();
  PDH_STATUS status = INVALID_HANDLE;
  int c = slot_of(counter, 0);
  if (c != 0) {
    const SCRIPTED* s = &scripts[slots[c].scripted];
    /* The number stored by PdhCollectQueryData, not the current count, so an older pair of
       readings can still be calculated later. */
    int n = (int)newer->FirstValue;
    status = ERROR_SUCCESS;
    memset(value, 0, sizeof *value);
    /* A bad reading passes its status on in value->CStatus, and the function itself still returns
       success. */
    if (newer->CStatus != CSTATUS_VALID_DATA) {
      value->CStatus = newer->CStatus;
    } else if (s->rate && older == NULL) {
      value->CStatus = (DWORD)CSTATUS_INVALID_DATA;
    } else if (s->rate && (older->SecondValue > newer->SecondValue || in_range(s->negative, n))) {
      status = CALC_NEGATIVE_DENOMINATOR;
    } else {
      double v = 0.0;
      /* For the values 10,20,30, collection 2 uses index 1 and gives 20, and collection 5 repeats
         the last, 30. Numbers below 1 use the first value, and an empty list gives 0. */
      if (s->value_count > 0)
        v = s->values[n < 1 ? 0 : n > s->value_count ? s->value_count - 1 : n - 1];
      /* Only rates are capped: 250 becomes 100 unless FMT_NOCAP100 is set, while an instant value
         of 250 passes unchanged. */
      if (s->rate && !(format & FMT_NOCAP100) && v > 100.0) v = 100.0;
      /* If several format bits are set, double wins over large and large over long. The integer
         formats drop the fraction, so 12.7 becomes 12. */
      if (format & FMT_DOUBLE)
        value->doubleValue = v;
      else if (format & FMT_LARGE)
        value->largeValue = (LONGLONG)v;
      else if (format & FMT_LONG)
        value->longValue = (LONG)v;
      else
        status = INVALID_ARGUMENT;
    }
  }
  leave();
  return status;
}

/* Copies `text` into a caller's buffer of *size characters, or reports the size it needs. */
static PDH_STATUS copy_out(const wchar_t* text, LPWSTR buffer, LPDWORD size) {
  /* Counts characters including the terminator, so "Memory" needs 7. A caller can first pass a
     NULL buffer to learn the size and then call again. */
  DWORD needed = (DWORD)wcslen(text) + 1;
  if (buffer == NULL || *size < needed) {
    *size = needed;
    return MORE_DATA;
  }
  wcscpy(buffer, text);
  *size = needed;
  return ERROR_SUCCESS;
}

PDH_STATUS WINAPI PdhLookupPerfNameByIndexW(LPCWSTR machine, DWORD index, LPWSTR buffer,
                                            LPDWORD size) {
  (void)machine;
  if (size == NULL) return INVALID_ARGUMENT;
  enter();
  /* Remains the result when no scripted name has this index. */
  PDH_STATUS status = INVALID_ARGUMENT;
  for (int i = 0; i < name_count; i++) {
    if (names[i].index == index) {
      status = copy_out(names[i].name, buffer, size);
      break;
    }
  }
  leave();
  return status;
}

PDH_STATUS WINAPI PdhMakeCounterPathW(COUNTER_PATH_ELEMENTS_W* elements, LPWSTR buffer,
                                      LPDWORD size, DWORD flags) {
  (void)flags;
  /* No lock is taken, since the path is built from the arguments and a local buffer alone. The
     machine, instance and parent are optional. */
  if (elements == NULL || size == NULL || elements->szObjectName == NULL ||
      elements->szCounterName == NULL)
    return INVALID_ARGUMENT;
  wchar_t path[4096];
  path[0] = 0;
  /* Counted in characters, not bytes, as _snwprintf expects. Each later append measures the text
     so far and passes only what is left. */
  size_t room = sizeof path / sizeof path[0];
  if (elements->szMachineName != NULL && elements->szMachineName[0] != 0)
    _snwprintf(path, room, L"\\\\%ls", elements->szMachineName);
  size_t at = wcslen(path);
  _snwprintf(path + at, room - at, L"\\%ls", elements->szObjectName);
  if (elements->szInstanceName != NULL) {
    at = wcslen(path);
    if (elements->szParentInstance != NULL)
      _snwprintf(path + at, room - at, L"(%ls/%ls", elements->szParentInstance,
                 elements->szInstanceName);
    else
      _snwprintf(path + at, room - at, L"(%ls", elements->szInstanceName);
    at = wcslen(path);
    /* Index 0 and -1 add no suffix. Instance "app" with index 2 gives "(app#2)", and with parent
       "p" it gives "(p/app#2)". */
    if (elements->dwInstanceIndex != 0 && elements->dwInstanceIndex != (DWORD)-1)
      _snwprintf(path + at, room - at, L"#%lu)", (unsigned long)elements->dwInstanceIndex);
    else
      _snwprintf(path + at, room - at, L")");
  }
  at = wcslen(path);
  _snwprintf(path + at, room - at, L"\\%ls", elements->szCounterName);
  path[room - 1] = 0;
  return copy_out(path, buffer, size);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    /* Done at load time because every enter() relies on it. */
    InitializeCriticalSection(&lock);
  }
  return TRUE;
}
