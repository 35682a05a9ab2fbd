// The disk buffer's files on Windows: a handle shared for reading only (backup tools may read the
// file, no other process may write, rename or delete it), positional reads and writes through
// OVERLAPPED offsets, FlushFileBuffers, and replacement written through to the disk.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "yelvan_agent/diskbuf/disk_buffer_os.h"
#include "yvncommon/common.h"
#include "yvncommon/wide.h"
#include "yvnlog/log.h"

namespace {

struct HANDLE_CLOSER {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using FILE_HANDLE_OWNER = std::unique_ptr<std::remove_pointer_t<HANDLE>, HANDLE_CLOSER>;

// Reads and writes go in pieces a DWORD can count.
constexpr size_t MAX_PIECE = 1u << 30;

int fail(const char* call, std::string* error) {
  *error = std::string(call) + ": " + system_error_text(GetLastError());
  return FAIL;
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

class WIN32_FILE : public DBUF_FILE {
 public:
  explicit WIN32_FILE(HANDLE handle) : handle_(handle) {}

  int size(uint64_t* size, std::string* error) override {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(handle_.get(), &li)) return fail("GetFileSizeEx", error);
    *size = static_cast<uint64_t>(li.QuadPart);
    return SUCCEED;
  }

  int read_at(uint64_t offset, void* data, size_t length, size_t* got,
              std::string* error) override {
    *got = 0;
    auto* p = static_cast<char*>(data);
    while (*got < length) {
      OVERLAPPED o = at(offset + *got);
      DWORD n = 0;
      const DWORD piece = static_cast<DWORD>(std::min(length - *got, MAX_PIECE));
      if (!ReadFile(handle_.get(), p + *got, piece, &n, &o)) {
        // A synchronous read at or past the end of the file reports the end this way.
        if (ERROR_HANDLE_EOF == GetLastError()) break;
        return fail("ReadFile", error);
      }
      if (0 == n) break;
      *got += n;
    }
    return SUCCEED;
  }

  int write_at(uint64_t offset, const void* data, size_t length, std::string* error) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(data);
    while (done < length) {
      OVERLAPPED o = at(offset + done);
      DWORD n = 0;
      const DWORD piece = static_cast<DWORD>(std::min(length - done, MAX_PIECE));
      if (!WriteFile(handle_.get(), p + done, piece, &n, &o)) return fail("WriteFile", error);
      if (0 == n) {
        SetLastError(ERROR_WRITE_FAULT);
        return fail("WriteFile", error);
      }
      done += n;
    }
    return SUCCEED;
  }

  int truncate(uint64_t size, std::string* error) override {
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(handle_.get(), li, nullptr, FILE_BEGIN)) {
      return fail("SetFilePointerEx", error);
    }
    if (!SetEndOfFile(handle_.get())) return fail("SetEndOfFile", error);
    return SUCCEED;
  }

  int sync(std::string* error) override {
    if (!FlushFileBuffers(handle_.get())) return fail("FlushFileBuffers", error);
    return SUCCEED;
  }

 private:
  FILE_HANDLE_OWNER handle_;
};

class WIN32_FILES : public DBUF_FILE_SYSTEM {
 public:
  DBUF_OPEN open(const std::string& path, bool truncate, std::unique_ptr<DBUF_FILE>* file,
                 std::string* error) override {
    const std::wstring wide = utf8_to_wide(path);
    // No FILE_FLAG_WRITE_THROUGH: writes are batched and flushed by the caller. A handle that
    // another process holds for writing (FILE_SHARE_READ only) refuses us with a sharing
    // violation, so two agents never write one file.
    const HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (INVALID_HANDLE_VALUE == handle) {
      const bool in_use = ERROR_SHARING_VIOLATION == GetLastError();
      fail("CreateFileW", error);
      return in_use ? DBUF_OPEN_IN_USE : DBUF_OPEN_FAILED;
    }
    *file = std::make_unique<WIN32_FILE>(handle);
    return DBUF_OPEN_OK;
  }

  int replace(const std::string& from, const std::string& to, std::string* error) override {
    if (!MoveFileExW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return fail("MoveFileExW", error);
    }
    return SUCCEED;
  }

  int remove(const std::string& path, std::string* error) override {
    if (!DeleteFileW(utf8_to_wide(path).c_str())) {
      const DWORD code = GetLastError();
      if (ERROR_FILE_NOT_FOUND == code || ERROR_PATH_NOT_FOUND == code) return SUCCEED;
      return fail("DeleteFileW", error);
    }
    return SUCCEED;
  }
};

}  // namespace

DBUF_FILE_SYSTEM& dbuf_system_files() {
  static WIN32_FILES files;
  return files;
}
