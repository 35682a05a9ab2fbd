// Independent TLS peers for the tests: the host's own openssl command line and Python's ssl,
// started as Linux programs from either build (Wine starts Linux programs too). Each peer is
// wrapped in timeout(1), so it ends by itself whatever the test does; what it has to say goes
// to files, which the test polls with bounded waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace native_peer {

// A Linux path as this build opens it (Wine shows the Linux root as drive Z:).
inline std::string local_path(const std::string& linux_path) {
#ifdef _WIN32
  return "Z:" + linux_path;
#else
  return linux_path;
#endif
}

// Starts `argv` (argv[0] an absolute Linux path) without waiting for it. False when it could not
// be started.
inline bool start(const std::vector<std::string>& argv) {
#ifdef _WIN32
  std::wstring command = L"Z:";
  for (wchar_t c : std::filesystem::path(argv[0]).wstring()) command += L'/' == c ? L'\\' : c;
  for (size_t i = 1; i < argv.size(); i++) {
    command += L" \"";
    command += std::filesystem::path(argv[i]).wstring();
    command += L"\"";
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
#else
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (0 != posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ)) return false;
  // Reaped by a thread of its own, so that no zombie is left.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return true;
#endif
}

// The whole text of a file, or "" when it is not there (yet).
inline std::string read_file(const std::string& linux_path) {
  std::ifstream in(local_path(linux_path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (at most `ms`) until the file exists and holds `needle` (or anything, when empty).
inline std::string wait_for_file(const std::string& linux_path, const std::string& needle = "",
                                 int ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = read_file(linux_path);
    if (!text.empty() && (needle.empty() || std::string::npos != text.find(needle))) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

inline std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += '\'' == c ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A shell command line, run by /bin/sh under timeout(1); with `wait`, true once it has exited
// with 0. Under Wine the environment is the Windows one, so PATH is set for the Linux programs,
// and a Linux program's end is not seen through its process handle, so the shell writes its
// status to a file that is waited for.
inline bool shell(const std::string& command, int seconds, bool wait) {
  static int count = 0;
  const std::string status =
      "/tmp/yvn-native-peer-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
      std::to_string(++count) + ".status";
  std::string line = "PATH=/usr/bin:/bin; export PATH; " + command;
  if (wait) line = "(" + line + "); echo $? >" + status + ".tmp; mv " + status + ".tmp " + status;
  if (!start({"/usr/bin/timeout", std::to_string(seconds + 1), "/bin/sh", "-c", line})) {
    return false;
  }
  if (!wait) return true;
  const std::string rc = wait_for_file(status, "", (seconds + 2) * 1000);
  std::error_code ignored;
  std::filesystem::remove(local_path(status), ignored);
  return "0\n" == rc;
}

// `argv` run to its end, as shell does.
inline bool run(const std::vector<std::string>& argv, int seconds) {
  std::string command = "exec /usr/bin/timeout " + std::to_string(seconds);
  for (const std::string& a : argv) command += " " + quoted(a);
  return shell(command, seconds, true);
}

// A directory of the test's own, as a Linux path.
inline std::string make_temp_dir(const std::string& name) {
  std::string dir = "/tmp/" + name + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(local_path(dir));
  return dir;
}

}  // namespace native_peer
