// An unopenable file on Windows: a handle of the test holds it open without sharing, as a program
// that keeps its log to itself does; every other open fails with a sharing violation.
#include "../unopenable.h"

#include <windows.h>

#include "yvncommon/wide.h"

struct UNOPENABLE_FILE::STATE {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

UNOPENABLE_FILE::UNOPENABLE_FILE(const std::string& path, const std::string&)
    : state_(std::make_unique<STATE>()) {
  state_->handle = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
}

UNOPENABLE_FILE::~UNOPENABLE_FILE() {
  if (state_->handle != INVALID_HANDLE_VALUE) CloseHandle(state_->handle);
}

bool UNOPENABLE_FILE::held() const { return state_->handle != INVALID_HANDLE_VALUE; }
