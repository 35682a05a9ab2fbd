// Owners of the C library's handles: FILE* streams and file descriptors, closed on every path.
#pragma once

#include <cstdio>
#include <memory>

struct FILE_CLOSER {
  void operator()(FILE* file) const { std::fclose(file); }
};
// An open stream, closed when the owner goes.
using FILE_HANDLE = std::unique_ptr<FILE, FILE_CLOSER>;

// An open file descriptor (-1: none). Closing never changes errno, which belongs to whatever
// call failed before.
class FD_HANDLE {
 public:
  explicit FD_HANDLE(int fd = -1) : fd_(fd) {}
  ~FD_HANDLE() { reset(); }
  FD_HANDLE(const FD_HANDLE&) = delete;
  FD_HANDLE& operator=(const FD_HANDLE&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ != -1; }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_;
};
