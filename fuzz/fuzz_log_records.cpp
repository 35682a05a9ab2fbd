// Fuzzes log file reading over generated files: encodings, NUL bytes, records across buffer ends
// and a file that grows in two parts while a value buffer refuses some values. Whatever the
// bytes, reading the file at once and reading it as it grows must hand over the same records with
// the same offsets, each exactly once, and never move past the end of the file. An offset just
// after a CR whose LF came later stands for the offset after that LF: both resume at the same
// record.
//
// Input: one flag byte (encoding, oversize padding, refusal period), one byte choosing where the
// file is split into its two writes, then the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "yelvan_agent/logfiles/log_reader.h"
#include "yvncommon/common.h"
#include "yvnencoding/encoding.h"

namespace {

constexpr size_t MAX_DATA = 2048;
constexpr const char* ENCODINGS[] = {"",         "UTF-16",   "UTF-16BE",     "UTF-32",
                                     "UTF-32BE", "UTF-16LE", "WINDOWS-1251", "NO-SUCH"};
constexpr uint8_t FLAG_ENCODING = 0x07;
constexpr uint8_t FLAG_PAD = 0x08;     // a record longer than the read buffer comes first
constexpr uint8_t FLAG_REFUSE = 0x30;  // refuse every n-th value offered (0: never)
constexpr uint8_t FLAG_FILTER = 0x40;  // only records holding an "a" pass

struct RECORD {
  std::string value;
  uint64_t offset;
  bool operator==(const RECORD&) const = default;
};

std::vector<RECORD>* received = nullptr;
int refuse_every = 0;
int offered = 0;
int refused = 0;

int take(const char*, unsigned short, const char*, const char*, const char* value,
         const uint64_t* lastlogsize, const int*, const unsigned long*, const char*,
         const unsigned short*, const unsigned long*, unsigned char) {
  offered++;
  if (refuse_every > 0 && offered % refuse_every == 0) {
    refused++;
    return FAIL;
  }
  received->push_back({value, *lastlogsize});
  return SUCCEED;
}

const std::string& file_path() {
  static const std::string path = "/tmp/fuzz_log_records_" + std::to_string(getpid()) + ".log";
  return path;
}

void write_file(const std::string& data, bool append) {
  FILE* f = fopen(file_path().c_str(), append ? "ab" : "wb");
  if (f == nullptr) abort();
  if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

struct READER {
  uint64_t lastlogsize = 0;
  unsigned char skip_old = 0;
  int in_large_record = 0, incomplete = 0;
  std::vector<GLOBAL_REGEXP> regexps;
  std::vector<RECORD> got;

  // Reads until nothing more comes; the budgets are large enough for every record.
  void read_all(const char* encoding, const char* pattern, uint64_t file_size) {
    for (int round = 0; round < 100000; round++) {
      const size_t before = got.size();
      const uint64_t position = lastlogsize;
      const int refused_before = refused;
      int p_count = 1 << 20, s_count = 1 << 20;
      received = &got;
      if (SUCCEED != process_log(file_path().c_str(), &lastlogsize, nullptr, &skip_old,
                                 &in_large_record, &incomplete, encoding, regexps, pattern, "",
                                 &p_count, &s_count, take, "", 0, "", "")) {
        abort();
      }
      if (lastlogsize > file_size || lastlogsize < position) abort();
      // A refused value is offered again by the next read.
      if (got.size() == before && lastlogsize == position && refused == refused_before) return;
    }
    abort();  // the reads never settled
  }
};

// The offset after the LF when `offset` lies between the units CR and LF of `bytes`.
uint64_t past_split_crlf(const std::string& bytes, const char* encoding, uint64_t offset) {
  std::string_view cr, lf;
  size_t width = 1;
  line_end_bytes(encoding, &cr, &lf, &width);
  const std::string_view data(bytes);
  if (offset < width || offset + width > data.size()) return offset;
  if (data.substr(offset - width, width) == cr && data.substr(offset, width) == lf) {
    return offset + width;
  }
  return offset;
}

void normalise(std::vector<RECORD>* records, const std::string& bytes, const char* encoding) {
  for (RECORD& r : *records) r.offset = past_split_crlf(bytes, encoding, r.offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t split_byte = data[1];
  std::string bytes(reinterpret_cast<const char*>(data + 2), std::min(size - 2, MAX_DATA));
  if (0 != (flags & FLAG_PAD)) bytes = std::string(LOG_READ_BUFFER_SIZE + 17, 'p') + bytes;
  const char* encoding = ENCODINGS[flags & FLAG_ENCODING];
  const char* pattern = 0 != (flags & FLAG_FILTER) ? "a" : "";

  // At once, nothing refused.
  refuse_every = 0;
  write_file(bytes, false);
  READER whole;
  whole.read_all(encoding, pattern, bytes.size());

  // In two writes, with refusals.
  refuse_every = (flags & FLAG_REFUSE) >> 4;
  refuse_every = refuse_every == 0 ? 0 : refuse_every + 1;
  offered = 0;
  const size_t split = bytes.size() * split_byte / 255;
  write_file(bytes.substr(0, split), false);
  READER grown;
  grown.read_all(encoding, pattern, split);
  write_file(bytes.substr(split), true);
  grown.read_all(encoding, pattern, bytes.size());

  normalise(&whole.got, bytes, encoding);
  normalise(&grown.got, bytes, encoding);
  if (whole.got != grown.got || past_split_crlf(bytes, encoding, whole.lastlogsize) !=
                                    past_split_crlf(bytes, encoding, grown.lastlogsize)) {
    abort();
  }
  for (size_t i = 1; i < whole.got.size(); i++) {
    if (whole.got[i].offset <= whole.got[i - 1].offset) abort();
  }
  return 0;
}
