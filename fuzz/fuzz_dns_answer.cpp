// Fuzzes the reading of DNS answers and the text written from them: any message is read or
// refused, never read beyond its end, and the text stays within 2047 characters; read as the reply
// to a query, it is the answer only when it says so.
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
  static const std::vector<unsigned char> query = *dns_build_query("mail.test", 15, 0x1234);
  DNS_QUERY_STATUS status = DNS_FAILED;
  DNS_REPLY_KIND kind = dns_read_reply(message, query, &status, &records);
  if (DNS_REPLY_FINAL != kind && !records.empty()) std::abort();
  if (DNS_ANSWERED != status && !records.empty()) std::abort();
  return 0;
}
