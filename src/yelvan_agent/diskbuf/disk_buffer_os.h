// The seam between the disk buffer and each platform's files (win32/ and posix/): an open file
// with positional reads and writes, truncation and flushing to the disk, and the few operations on
// names. Tests wrap the system's side to make one call fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// An open buffer file. Every call returns SUCCEED, or FAIL with "<call>: <system error text>" in
// *error; none throws.
class DBUF_FILE {
 public:
  virtual ~DBUF_FILE() = default;
  virtual int size(uint64_t* size, std::string* error) = 0;
  // Reads up to `length` bytes at `offset`; *got is less only at the end of the file.
  virtual int read_at(uint64_t offset, void* data, size_t length, size_t* got,
                      std::string* error) = 0;
  // Writes all `length` bytes at `offset`, or fails.
  virtual int write_at(uint64_t offset, const void* data, size_t length, std::string* error) = 0;
  virtual int truncate(uint64_t size, std::string* error) = 0;
  // Returns once what was written is on the disk (FlushFileBuffers, fdatasync).
  virtual int sync(std::string* error) = 0;
};

enum DBUF_OPEN {
  DBUF_OPEN_OK,
  DBUF_OPEN_IN_USE,  // another process writes it
  DBUF_OPEN_FAILED,
};

class DBUF_FILE_SYSTEM {
 public:
  virtual ~DBUF_FILE_SYSTEM() = default;
  // Opens the file for reading and writing, creating it when missing and emptying it when
  // `truncate`. While it is open no other process may write it, but any may read it (backup
  // tools); it is not inherited by child processes. A POSIX file is created for its owner only.
  virtual DBUF_OPEN open(const std::string& path, bool truncate, std::unique_ptr<DBUF_FILE>* file,
                         std::string* error) = 0;
  // Puts the closed file `from` in the place of `to`, and returns once the change is on the disk.
  virtual int replace(const std::string& from, const std::string& to, std::string* error) = 0;
  // Removes the file; SUCCEED also when there is none.
  virtual int remove(const std::string& path, std::string* error) = 0;
};

// The system's files.
DBUF_FILE_SYSTEM& dbuf_system_files();
