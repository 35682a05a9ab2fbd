// Fuzzes where a web page's response ends: fed at once or in two pieces, the end is found at the
// same place, and no more bytes are taken than were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "yvnsysinfo/common/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses where the text is split.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  HTTP_RESPONSE_END whole;
  const size_t taken = whole.feed(text);
  HTTP_RESPONSE_END pieces;
  size_t first = pieces.feed(text.substr(0, cut));
  size_t second = pieces.feed(text.substr(cut));
  if (taken > text.size() || first > cut || (first < cut && 0 != second)) std::abort();
  if (whole.complete() != pieces.complete() || taken != first + second) std::abort();
  if (!whole.complete() && taken != text.size()) std::abort();
  return 0;
}
