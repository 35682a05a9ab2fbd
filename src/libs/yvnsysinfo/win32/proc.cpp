// The process list on Windows: EnumProcesses, each process opened for its name (the first
// module, or the image path for processes that refuse reading their memory), its owner and the
// attribute proc_info reads.
#include <windows.h>
// psapi.h needs the types of windows.h.
#include <psapi.h>

#include <vector>

#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvnexec/win32/optional_symbols.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/win32/host_win32.h"

namespace {

// Builds one entry for each process that can be opened, with its name and, on request, its owner
// and one numeric attribute. read_processes takes a snapshot of the ids, opens each in turn and
// passes the handle to the helpers, which answer std::nullopt when a detail cannot be read. The
// attributes that rest on optional system functions must pass attribute_available before
// read_attribute is called.
constexpr DWORD PROCESS_OPEN_ACCESS = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD INITIAL_PROCESS_IDS = 4096;
constexpr DWORD NAME_CHARS = 512;
constexpr DWORD ACCOUNT_CHARS = 256;

// Every process id; the buffer grows while the list fills it completely.
bool list_process_ids(std::vector<DWORD>* ids) {
  // The count is in ids while EnumProcesses works in bytes, hence the factor in the calls below.
  DWORD count = INITIAL_PROCESS_IDS;
  while (true) {
    ids->assign(count, 0);
    DWORD bytes = 0;
    if (!EnumProcesses(ids->data(), count * sizeof(DWORD), &bytes)) return false;
    // EnumProcesses does not say that it ran out of room, so a full buffer has to be taken as cut
    // short. Exactly 4096 ids lead to a second read with room for 8192.
    if (bytes < count * sizeof(DWORD)) {
      ids->resize(bytes / sizeof(DWORD));
      return true;
    }
    count *= 2;
  }
}

// The first module of a process is its executable, so room for one handle is enough and the needed
// size is ignored. The handle must allow reading the memory of the process.
std::optional<std::string> module_name(HANDLE process) {
  HMODULE module;
  DWORD needed = 0;
  if (!EnumProcessModules(process, &module, sizeof module, &needed)) return std::nullopt;
  wchar_t name[NAME_CHARS];
  DWORD length = GetModuleBaseNameW(process, module, name, NAME_CHARS);
  if (length == 0) return std::nullopt;
  return wide_to_utf8(std::wstring_view(name, length));
}

// Works with a limited query handle, where module_name cannot. Just the part after the last
// separator is kept: C:\Windows\notepad.exe gives notepad.exe.
std::optional<std::string> image_name(HANDLE process) {
  wchar_t path[MAX_PATH * 4];
  DWORD length = static_cast<DWORD>(sizeof path / sizeof path[0]);
  if (!QueryFullProcessImageNameW(process, 0, path, &length)) return std::nullopt;
  std::wstring_view full(path, length);
  if (size_t slash = full.find_last_of(L"\\/"); slash != std::wstring_view::npos)
    full.remove_prefix(slash + 1);
  return wide_to_utf8(full);
}

std::optional<std::string> process_user(HANDLE process) {
  KERNEL_HANDLE token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return std::nullopt;
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t name[ACCOUNT_CHARS], domain[ACCOUNT_CHARS];
  DWORD name_size = ACCOUNT_CHARS, domain_size = ACCOUNT_CHARS;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, user->User.Sid, name, &name_size, domain, &domain_size, &use))
    return std::nullopt;
  return wide_to_utf8(name);
}

// File times count units of 100 nanoseconds, 10000 to the millisecond. The integer division drops
// the rest, so 156250 units give 15.
double file_time_ms(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<double>(value.QuadPart / 10000);
}

// The attribute of one process; std::nullopt when it cannot be read for this process.
std::optional<double> read_attribute(HANDLE process, int attribute) {
  switch (attribute) {
    case PROC_VMSIZE:
    case PROC_WKSET:
    case PROC_PF: {
      PROCESS_MEMORY_COUNTERS counters;
      if (!GetProcessMemoryInfo(process, &counters, sizeof counters)) return std::nullopt;
      // Both sizes come in bytes and are returned in kilobytes of 1024, with the fraction kept.
      if (attribute == PROC_VMSIZE) return static_cast<double>(counters.PagefileUsage) / 1024;
      if (attribute == PROC_WKSET) return static_cast<double>(counters.WorkingSetSize) / 1024;
      return static_cast<double>(counters.PageFaultCount);
    }
    case PROC_KTIME:
    case PROC_UTIME: {
      FILETIME created, exited, kernel, user;
      if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
      return file_time_ms(attribute == PROC_KTIME ? kernel : user);
    }
    case PROC_GDIOBJ:
    case PROC_USEROBJ:
      // The pointer is called without a test here, which relies on attribute_available having
      // passed.
      return static_cast<double>(
          yvn_GetGuiResources(process, attribute == PROC_GDIOBJ ? GR_GDIOBJECTS : GR_USEROBJECTS));
    // Every attribute not named above is read as an I/O counter, so a new one of another kind
    // needs its own case.
    default: {
      IO_COUNTERS io;
      if (!yvn_GetProcessIoCounters(process, &io)) return std::nullopt;
      switch (attribute) {
        case PROC_IO_READ_B:
          return static_cast<double>(io.ReadTransferCount);
        case PROC_IO_READ_OP:
          return static_cast<double>(io.ReadOperationCount);
        case PROC_IO_WRITE_B:
          return static_cast<double>(io.WriteTransferCount);
        case PROC_IO_WRITE_OP:
          return static_cast<double>(io.WriteOperationCount);
        case PROC_IO_OTHER_B:
          return static_cast<double>(io.OtherTransferCount);
        default:
          return static_cast<double>(io.OtherOperationCount);
      }
    }
  }
}

bool attribute_available(int attribute) {
  if (attribute == PROC_GDIOBJ || attribute == PROC_USEROBJ) return yvn_GetGuiResources != nullptr;
  // This relies on the I/O attributes being numbered from PROC_IO_READ_B upwards, with the others
  // below it.
  if (attribute >= PROC_IO_READ_B) return yvn_GetProcessIoCounters != nullptr;
  return true;
}

}  // namespace

int read_processes(const PROC_QUERY& query, std::vector<PROC_ENTRY>* entries) {
  std::vector<DWORD> ids;
  if (!list_process_ids(&ids)) return FAIL;
  // A process may end after the ids were listed. It then fails to open and is skipped.
  for (DWORD id : ids) {
    // Protected processes refuse reading their memory; their image name is still given to a
    // limited query, so they are counted like the others.
    KERNEL_HANDLE process(OpenProcess(PROCESS_OPEN_ACCESS, FALSE, id));
    std::optional<std::string> name;
    if (process) name = module_name(process.get());
    if (!name) {
      // A handle that did open already includes the limited right, so it is kept for image_name
      // even when module_name failed.
      if (!process) process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
      if (!process) continue;
      name = image_name(process.get());
    }
    PROC_ENTRY entry;
    // The name may still be missing here. The process is listed all the same, but no attribute is
    // read for it.
    entry.name = std::move(name);
    if (query.want_user) entry.user = process_user(process.get());
    // A negative attribute means that none is wanted. The name is tested first so that the
    // attribute is read just for matching processes, and an empty query name matches any.
    if (query.attribute >= 0 && entry.name &&
        (query.name.empty() || proc_name_equal(*entry.name, query.name))) {
      if (!attribute_available(query.attribute)) return HOST_UNAVAILABLE;
      entry.value = read_attribute(process.get(), query.attribute);
    }
    entries->push_back(std::move(entry));
  }
  return SUCCEED;
}
