// Fuzzes item key parsing: splitting, counting and extracting parameters on arbitrary bytes.
// Beyond "no crash, no read out of bounds", the operations must agree with one another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "yvncommon/common.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_params(std::string_view params) {
  int count = count_key_params(params);
  // One parameter past the end, too, must fail cleanly.
  for (int n = 1; n <= count + 1; ++n) {
    size_t length = 0;
    int length_ret = key_param_length(params, n, &length);
    std::optional<std::string> dup = dup_key_param(params, n);
    check((length_ret == 0) == dup.has_value());
    if (dup) check(dup->size() == length);
    // Exactly large enough, and one byte short.
    std::string buf(length + 1, 'x');
    int copy_ret = copy_key_param(params, n, buf.data(), buf.size());
    check((copy_ret == 0) == dup.has_value());
    if (dup) {
      check(std::memcmp(buf.data(), dup->data(), length) == 0 && buf[length] == '\0');
      if (length > 0) check(copy_key_param(params, n, buf.data(), length) == 1);
    }
    // In a well-formed text every parameter can be extracted, and none beyond the count.
    if (count > 0) check((n <= count) == dup.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The input as a parameter text of its own.
  check_params(text);

  // The input as a whole key.
  std::string name, params;
  int kind = split_item_key(text, name, params);
  ITEM_REQUEST request;
  int parsed = parse_item_request(text, &request);
  if (kind == KEY_INVALID) {
    check(parsed == FAIL);
    return 0;
  }
  check_params(params);
  int count = kind == KEY_WITH_PARAMS ? count_key_params(params) : 0;
  check(parsed == ((kind == KEY_WITH_PARAMS && count == 0) ? FAIL : SUCCEED));
  if (parsed == SUCCEED) {
    check(request.key_name == name);
    check(request_param_count(request) == count);
    for (int i = 0; i < count; ++i) {
      const char* value = request_param(request, i);
      check(value != nullptr);
      check(dup_key_param(params, i + 1) == std::string_view(value, request.params[i]->size()));
    }
    check(request_param(request, count) == nullptr);
  }
  return 0;
}
