// Owners of handles, each released once on every path: the one owner template for every kind, and
// the C library's kinds (FILE* streams and file descriptors). The Windows kinds are in
// win32/handles.h, the POSIX-only ones in posix/.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

// An owned handle of one kind, released when the owner goes or takes another. TRAITS gives the
// handle's `type`, its empty value `none()`, `valid()` for the values that hold something, and
// `release()`, which lets the handle go.
template <typename TRAITS>
class HANDLE_OWNER {
 public:
  using type = typename TRAITS::type;

  HANDLE_OWNER() = default;
  explicit HANDLE_OWNER(type handle) : handle_(handle) {}
  ~HANDLE_OWNER() { reset(); }
  HANDLE_OWNER(const HANDLE_OWNER&) = delete;
  HANDLE_OWNER& operator=(const HANDLE_OWNER&) = delete;
  HANDLE_OWNER(HANDLE_OWNER&& other) noexcept : handle_(other.release()) {}
  HANDLE_OWNER& operator=(HANDLE_OWNER&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  type get() const { return handle_; }
  explicit operator bool() const { return TRAITS::valid(handle_); }
  // Lets go of the handle held, if any, and takes `handle`.
  void reset(type handle = TRAITS::none()) {
    if (TRAITS::valid(handle_)) TRAITS::release(handle_);
    handle_ = handle;
  }
  // Gives the handle up without letting it go: the caller owns it now.
  type release() { return std::exchange(handle_, TRAITS::none()); }
  // For calls that return a new handle through a pointer: lets go of the one held first.
  type* receive() {
    reset();
    return &handle_;
  }

 private:
  type handle_ = TRAITS::none();
};

struct FILE_CLOSER {
  void operator()(FILE* file) const { std::fclose(file); }
};
// An open stream, closed when the owner goes.
using FILE_HANDLE = std::unique_ptr<FILE, FILE_CLOSER>;

struct FD_TRAITS {
  using type = int;
  static constexpr int none() { return -1; }
  static constexpr bool valid(int fd) { return fd >= 0; }
  // Closing never changes errno, which belongs to whatever call failed before.
  static void release(int fd);
};
// An open file descriptor (-1: none).
using FD_HANDLE = HANDLE_OWNER<FD_TRAITS>;
