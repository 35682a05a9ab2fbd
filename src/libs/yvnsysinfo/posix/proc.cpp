// The process list on Linux, from /proc/<pid>: the command name, the real user and the
// attributes proc_info reads where Linux has them.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "yvnbase/posix/dir_handle.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/common/host.h"
#include "yvnsysinfo/posix/host_files.h"

namespace {

// The value of "Name:\t<value>" in a /proc status-like text.
std::optional<std::string> field_of(const std::string& text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      return std::string(line);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> user_name(const std::string& status) {
  std::optional<std::string> uids = field_of(status, "Uid");
  if (!uids) return std::nullopt;
  const uid_t uid = static_cast<uid_t>(std::strtoul(uids->c_str(), nullptr, 10));
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::to_string(uid);
  return std::string(found->pw_name);
}

// Field n (1-based, as proc(5) numbers them) of /proc/<pid>/stat; the command name in field 2
// may hold blanks and parentheses, so counting starts after its last ')'.
std::optional<uint64_t> stat_field(const std::string& stat, int n) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos || n < 3) return std::nullopt;
  int field = 2;
  size_t i = close + 1;
  while (i < stat.size()) {
    while (i < stat.size() && stat[i] == ' ') i++;
    if (i >= stat.size()) break;
    field++;
    if (field == n) return std::strtoull(stat.c_str() + i, nullptr, 10);
    while (i < stat.size() && stat[i] != ' ') i++;
  }
  return std::nullopt;
}

std::optional<double> kilobytes_field(const std::string& status, std::string_view name) {
  std::optional<std::string> value = field_of(status, name);
  if (!value) return std::nullopt;
  return static_cast<double>(std::strtoull(value->c_str(), nullptr, 10));
}

// The attribute of one process, or std::nullopt when it cannot be read for it.
std::optional<double> read_attribute(const std::string& dir, int attribute) {
  switch (attribute) {
    case PROC_VMSIZE:
    case PROC_WKSET: {
      std::optional<std::string> status = read_proc_text(dir + "/status");
      if (!status) return std::nullopt;
      return kilobytes_field(*status, attribute == PROC_VMSIZE ? "VmSize" : "VmRSS");
    }
    case PROC_PF:
    case PROC_KTIME:
    case PROC_UTIME: {
      std::optional<std::string> stat = read_proc_text(dir + "/stat");
      if (!stat) return std::nullopt;
      if (attribute == PROC_PF) {
        std::optional<uint64_t> minor = stat_field(*stat, 10), major = stat_field(*stat, 12);
        if (!minor || !major) return std::nullopt;
        return static_cast<double>(*minor + *major);
      }
      std::optional<uint64_t> ticks = stat_field(*stat, attribute == PROC_KTIME ? 15 : 14);
      const long per_second = sysconf(_SC_CLK_TCK);
      if (!ticks || per_second <= 0) return std::nullopt;
      return static_cast<double>(*ticks * 1000 / static_cast<uint64_t>(per_second));
    }
    default: {
      std::optional<std::string> io = read_proc_text(dir + "/io");
      if (!io) return std::nullopt;
      const char* name = attribute == PROC_IO_READ_B    ? "rchar"
                         : attribute == PROC_IO_READ_OP ? "syscr"
                         : attribute == PROC_IO_WRITE_B ? "wchar"
                                                        : "syscw";
      std::optional<std::string> value = field_of(*io, name);
      if (!value) return std::nullopt;
      return static_cast<double>(std::strtoull(value->c_str(), nullptr, 10));
    }
  }
}

// Linux keeps no counts of GUI objects nor of I/O other than reads and writes.
bool attribute_exists(int attribute) {
  return attribute != PROC_GDIOBJ && attribute != PROC_USEROBJ && attribute != PROC_IO_OTHER_B &&
         attribute != PROC_IO_OTHER_OP;
}

// The kernel keeps command names to this many characters; a longer name is cut there.
constexpr size_t COMM_MAX = 15;

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The process's name: its command name, or, when the kernel cut that, the program name it was
// cut from (the first argument, else the executable's name) so that long names still match.
std::string process_name(const std::string& dir, std::string comm) {
  if (comm.size() < COMM_MAX) return comm;
  if (std::optional<std::string> cmdline = read_proc_text(dir + "/cmdline")) {
    std::string_view first = base_name(std::string_view(cmdline->c_str()));
    if (first.size() > comm.size() && first.starts_with(comm)) return std::string(first);
  }
  char target[4096];
  ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view exe = base_name(std::string_view(target, static_cast<size_t>(n)));
    if (exe.ends_with(" (deleted)")) exe.remove_suffix(sizeof " (deleted)" - 1);
    if (exe.size() > comm.size() && exe.starts_with(comm)) return std::string(exe);
  }
  return comm;
}

}  // namespace

int read_processes(const PROC_QUERY& query, std::vector<PROC_ENTRY>* entries) {
  const DIR_HANDLE proc(opendir("/proc"));
  if (!proc) return FAIL;
  while (struct dirent* entry = readdir(proc.get())) {
    const char* pid = entry->d_name;
    if (*pid < '0' || *pid > '9') continue;
    const std::string dir = std::string("/proc/") + pid;
    // A process that ends meanwhile is simply not counted.
    std::optional<std::string> comm = read_proc_text(dir + "/comm");
    if (!comm) continue;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    PROC_ENTRY process;
    process.name = process_name(dir, std::move(*comm));
    if (query.want_user) {
      if (std::optional<std::string> status = read_proc_text(dir + "/status"))
        process.user = user_name(*status);
    }
    if (query.attribute >= 0 &&
        (query.name.empty() || proc_name_equal(*process.name, query.name))) {
      if (!attribute_exists(query.attribute)) return HOST_UNAVAILABLE;
      process.value = read_attribute(dir, query.attribute);
    }
    entries->push_back(std::move(process));
  }
  return SUCCEED;
}
