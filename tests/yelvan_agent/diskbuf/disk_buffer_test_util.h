// Helpers of the disk buffer tests: a scratch directory with a log file, values that tell their
// place, and a wrapper of the system's files that fails a chosen call once its budget is spent.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "support/scratch_dir.h"
#include "yelvan_agent/diskbuf/disk_buffer.h"
#include "yelvan_agent/diskbuf/disk_buffer_format.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

// Value n of a run: its text and clock tell n, so order and time stamps can be checked.
inline BUFFERED_VALUE numbered_value(int n, unsigned char persistent = 0, size_t pad = 0) {
  BUFFERED_VALUE v;
  v.host = "win-host-01";
  v.key = persistent ? "log[C:\\app.log]" : "agent.ping";
  v.value = "value " + std::to_string(n) + std::string(pad, 'x');
  v.clock = 1700000000 + n;
  v.ns = n;
  v.persistent = persistent;
  if (persistent) v.lastlogsize = 100u + static_cast<uint64_t>(n);
  return v;
}

// The n of a value made by numbered_value.
inline int number_of(const BUFFERED_VALUE& v) { return v.ns; }

// The calls a wrapped file may be made to fail.
enum FAULT_CALL { FAULT_WRITE, FAULT_SYNC, FAULT_TRUNCATE, FAULT_READ, FAULT_REPLACE, FAULT_NONE };

// Forwards every call to the system's files; the chosen call fails (with a text like the
// system's) once it has been made `budget` times.
class FAULTY_FILES : public DBUF_FILE_SYSTEM {
 public:
  FAULT_CALL call = FAULT_NONE;
  int budget = 0;

  bool fails(FAULT_CALL c, std::string* error) {
    if (c != call) return false;
    if (budget > 0) {
      budget--;
      return false;
    }
    *error = "injected: [28] No space left on device";
    return true;
  }

  DBUF_OPEN open(const std::string& path, bool truncate, std::unique_ptr<DBUF_FILE>* file,
                 std::string* error) override {
    std::unique_ptr<DBUF_FILE> real;
    const DBUF_OPEN rc = dbuf_system_files().open(path, truncate, &real, error);
    if (DBUF_OPEN_OK == rc) *file = std::make_unique<FAULTY_FILE>(*this, std::move(real));
    return rc;
  }
  int replace(const std::string& from, const std::string& to, std::string* error) override {
    if (fails(FAULT_REPLACE, error)) return FAIL;
    return dbuf_system_files().replace(from, to, error);
  }
  int remove(const std::string& path, std::string* error) override {
    return dbuf_system_files().remove(path, error);
  }

 private:
  class FAULTY_FILE : public DBUF_FILE {
   public:
    FAULTY_FILE(FAULTY_FILES& owner, std::unique_ptr<DBUF_FILE> real)
        : owner_(owner), real_(std::move(real)) {}
    int size(uint64_t* size, std::string* error) override { return real_->size(size, error); }
    int read_at(uint64_t offset, void* data, size_t length, size_t* got,
                std::string* error) override {
      if (owner_.fails(FAULT_READ, error)) return FAIL;
      return real_->read_at(offset, data, length, got, error);
    }
    int write_at(uint64_t offset, const void* data, size_t length, std::string* error) override {
      if (owner_.fails(FAULT_WRITE, error)) return FAIL;
      return real_->write_at(offset, data, length, error);
    }
    int truncate(uint64_t size, std::string* error) override {
      if (owner_.fails(FAULT_TRUNCATE, error)) return FAIL;
      return real_->truncate(size, error);
    }
    int sync(std::string* error) override {
      if (owner_.fails(FAULT_SYNC, error)) return FAIL;
      return real_->sync(error);
    }

   private:
    FAULTY_FILES& owner_;
    std::unique_ptr<DBUF_FILE> real_;
  };
};

class DiskBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_scratch_dir("yvn_diskbuf");
    log_file_ = dir_.string() + "_agent.log";
    std::filesystem::remove(log_file_);
    open_log(LOG_TYPE_FILE, LOG_LEVEL_WARNING, log_file_.c_str(), 0);
  }
  void TearDown() override {
    close_log();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::remove(log_file_, ignored);
  }

  std::string path(const std::string& name = "values.buf") const { return (dir_ / name).string(); }

  std::string read_file(const std::string& name = "values.buf") const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write_file(const std::string& bytes, const std::string& name = "values.buf") const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  uint64_t file_size(const std::string& name = "values.buf") const {
    return std::filesystem::file_size(path(name));
  }

  std::string log_text() const {
    std::ifstream in(log_file_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  size_t log_count(const std::string& part) const {
    const std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  }

  // Every value the buffer holds, oldest first, delivered in batches of `batch` and removed.
  static std::vector<BUFFERED_VALUE> drain(DISK_BUFFER& buffer, size_t batch = 1000) {
    std::vector<BUFFERED_VALUE> all, part;
    for (;;) {
      EXPECT_EQ(SUCCEED, buffer.next_batch(batch, &part));
      if (part.empty()) break;
      all.insert(all.end(), part.begin(), part.end());
      EXPECT_EQ(SUCCEED, buffer.acknowledge_batch());
    }
    return all;
  }

  static std::vector<int> numbers(const std::vector<BUFFERED_VALUE>& values) {
    std::vector<int> n;
    for (const BUFFERED_VALUE& v : values) n.push_back(number_of(v));
    return n;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> n;
    for (int i = from; i < to; i++) n.push_back(i);
    return n;
  }

  std::filesystem::path dir_;
  std::string log_file_;
};
