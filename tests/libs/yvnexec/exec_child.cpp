// A small program the command-execution tests run as a command (or as a command's background
// child): it copies a file to standard output byte for byte, or records its process id and then
// keeps running with its standard output open.
//   exec_child cat <file>
//   exec_child hold <pid file> <seconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "exec_child_os.h"

namespace {

// In pieces no larger than the smallest pipe buffer, so that every write completes as soon as
// the reader has made room, and a file of a few bytes reaches the reader as one chunk.
int copy_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 2;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  binary_stdout();
  constexpr size_t kPiece = 1024;
  for (size_t done = 0; done < data.size();) {
    size_t piece = data.size() - done < kPiece ? data.size() - done : kPiece;
    long wrote = write_stdout(data.data() + done, piece);
    if (wrote <= 0) return 3;
    done += static_cast<size_t>(wrote);
  }
  return 0;
}

int hold(const char* pid_file, const char* seconds) {
  // Written under a temporary name and renamed, so the test never reads half a number.
  std::string temporary = std::string(pid_file) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << own_pid() << "\n";
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, pid_file, ignored);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "cat") == 0) return copy_file(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
  std::fprintf(stderr, "usage: exec_child cat <file> | hold <pid file> <seconds>\n");
  return 2;
}
