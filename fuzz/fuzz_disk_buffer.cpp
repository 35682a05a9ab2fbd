// Fuzzes the loader of the disk buffer over arbitrary files. Whatever the bytes, opening must
// either leave the file exactly as it was (not ours, unknown version) or keep a prefix of it that
// opens again with nothing more to cut and the same values; every value it counts must come out
// of the uploads, and a value taken afterwards must come last.
//
// Input: the file's bytes. When the first byte is odd, a good file (header, values and an
// acknowledgement) comes first instead of it, less up to 63 bytes of its end (the first byte's
// other bits), so that the fuzzer starts from whole records as often as from noise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "yelvan_agent/diskbuf/disk_buffer.h"
#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

// Files in memory: the loader's logic is what is fuzzed, not the system's files.
class MEMORY_FILES : public DBUF_FILE_SYSTEM {
 public:
  std::map<std::string, std::string> files;

  DBUF_OPEN open(const std::string& path, bool truncate, std::unique_ptr<DBUF_FILE>* file,
                 std::string*) override {
    std::string& bytes = files[path];
    if (truncate) bytes.clear();
    *file = std::make_unique<MEMORY_FILE>(bytes);
    return DBUF_OPEN_OK;
  }
  int replace(const std::string& from, const std::string& to, std::string*) override {
    files[to] = files[from];
    files.erase(from);
    return SUCCEED;
  }
  int remove(const std::string& path, std::string*) override {
    files.erase(path);
    return SUCCEED;
  }

 private:
  class MEMORY_FILE : public DBUF_FILE {
   public:
    explicit MEMORY_FILE(std::string& bytes) : bytes_(bytes) {}
    int size(uint64_t* size, std::string*) override {
      *size = bytes_.size();
      return SUCCEED;
    }
    int read_at(uint64_t offset, void* data, size_t length, size_t* got, std::string*) override {
      *got = offset >= bytes_.size() ? 0 : std::min<size_t>(length, bytes_.size() - offset);
      if (*got > 0) bytes_.copy(static_cast<char*>(data), *got, offset);
      return SUCCEED;
    }
    int write_at(uint64_t offset, const void* data, size_t length, std::string*) override {
      if (bytes_.size() < offset + length) bytes_.resize(offset + length);
      bytes_.replace(offset, length, static_cast<const char*>(data), length);
      return SUCCEED;
    }
    int truncate(uint64_t size, std::string*) override {
      bytes_.resize(size);
      return SUCCEED;
    }
    int sync(std::string*) override { return SUCCEED; }

   private:
    std::string& bytes_;
  };
};

constexpr const char* PATH = "buffer";
constexpr uint64_t MAX_BYTES = 1 << 20;

std::string good_file() {
  std::string bytes = dbuf_header();
  for (int i = 1; i <= 4; i++) {
    BUFFERED_VALUE v;
    v.host = "h";
    v.key = i % 2 ? "log[/a]" : "agent.ping";
    v.value = std::string(static_cast<size_t>(i), 'v');
    v.persistent = i % 2;
    v.lastlogsize = static_cast<uint64_t>(i);
    v.clock = i;
    if (i == 3) v.source = "s";
    dbuf_append_value_record(static_cast<uint64_t>(i), v, &bytes);
    if (i == 2) dbuf_append_ack_record(1, &bytes);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    open_log(LOG_TYPE_UNDEFINED, LOG_LEVEL_EMPTY, nullptr);
    return true;
  }();
  (void)quiet;
  if (size > (64 << 10)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  if (size > 0 && (data[0] & 1)) {
    static const std::string good = good_file();
    input = good.substr(0, good.size() - (data[0] >> 1) % 64) + input.substr(1);
  }

  MEMORY_FILES files;
  files.files[PATH] = input;
  uint64_t loaded = 0;
  {
    DISK_BUFFER buffer(files);
    if (SUCCEED != buffer.open(PATH, MAX_BYTES, 2)) {
      if (files.files[PATH] != input) abort();  // a file that is not taken stays untouched
      return 0;
    }
    loaded = buffer.count();
    const std::string& kept = files.files[PATH];
    // Cutting keeps a prefix (a damaged header starts a new file).
    if (kept.size() > DBUF_HEADER_SIZE && input.compare(0, kept.size(), kept) != 0) abort();
  }
  const std::string after_first_open = files.files[PATH];
  DISK_BUFFER buffer(files);
  if (SUCCEED != buffer.open(PATH, MAX_BYTES, 2)) abort();
  if (files.files[PATH] != after_first_open || buffer.count() != loaded) abort();
  BUFFERED_VALUE next;
  next.key = "after";
  if (DISK_APPEND_STORED != buffer.append(next)) abort();

  std::vector<BUFFERED_VALUE> batch;
  uint64_t drained = 0;
  for (;;) {
    if (SUCCEED != buffer.next_batch(3, &batch)) abort();
    if (batch.empty()) break;
    drained += batch.size();
    if (drained == loaded + 1 && batch.back().key != "after") abort();
    if (SUCCEED != buffer.acknowledge_batch()) abort();
  }
  if (drained != loaded + 1) abort();
  return 0;
}
