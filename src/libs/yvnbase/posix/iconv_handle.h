// Owner of an iconv converter, closed when the owner goes.
#pragma once

#include <iconv.h>

#include <utility>

// Keeps at most one converter and gives it to iconv_close once, using iconv_t(-1), the failure
// value of iconv_open, to mean none. A failed open can therefore be stored as it is and tested
// with operator bool. Moving leaves the source at none, so two owners never close the same
// converter.
class ICONV_HANDLE {
 public:
  ICONV_HANDLE() = default;
  // Takes what iconv_open returned, including its failure value.
  explicit ICONV_HANDLE(iconv_t converter) : converter_(converter) {}
  ~ICONV_HANDLE() { reset(); }
  ICONV_HANDLE(const ICONV_HANDLE&) = delete;
  ICONV_HANDLE& operator=(const ICONV_HANDLE&) = delete;
  ICONV_HANDLE(ICONV_HANDLE&& other)
  noexcept : converter_(std::exchange(other.converter_, none())) {}
  ICONV_HANDLE& operator=(ICONV_HANDLE&& other) noexcept {
    if (this != &other) reset(std::exchange(other.converter_, none()));
    return *this;
  }

  iconv_t get() const { return converter_; }
  explicit operator bool() const { return converter_ != none(); }
  void reset(iconv_t converter = none()) {
    if (converter_ != none()) iconv_close(converter_);
    converter_ = converter;
  }

 private:
  static iconv_t none() { return reinterpret_cast<iconv_t>(-1); }
  iconv_t converter_ = none();
};
