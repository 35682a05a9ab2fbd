// Fuzzes the reading of DNS answers and the text written from them: any message is read or
// refused, never read beyond its end, and the text stays within 2047 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "yvnsysinfo/common/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that reading past its end is caught.
  std::vector<unsigned char> message(data, data + size);
  std::vector<DNS_ANSWER_RECORD> records;
  if (dns_parse_answer(std::span<const unsigned char>(message.data(), message.size()), &records)) {
    std::optional<std::string> text = format_dns_records(records);
    if (!text || text->size() >= DNS_TEXT_SIZE) std::abort();
  }
  return 0;
}
