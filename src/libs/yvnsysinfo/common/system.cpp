// system.localtime.
#include "yvnsysinfo/common/system.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "yvncommon/str.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

// The text of system.localtime[local] fits a buffer of this size.
constexpr size_t LOCAL_TIME_BUFFER_SIZE = 32;

}  // namespace

// Seconds and milliseconds come from a single clock reading, so they cannot straddle a second
// boundary: 1234567 ms gives 1234 s and 567 ms.
bool local_time_now(LOCAL_TIME* out) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  struct tm parts;
  long east = 0;
  if (!local_broken_down_time(ms / 1000, &parts, &east)) return false;
  // struct tm counts years from 1900 and months from 0.
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
  out->millisecond = static_cast<int>(ms % 1000);
  out->offset = east;
  return true;
}

std::string format_local_time(const LOCAL_TIME& time) {
  // With a four-digit year the text is 30 characters, which with its NUL fits the 32 bytes.
  char buffer[LOCAL_TIME_BUFFER_SIZE];
  // The sign is printed separately, so hours and minutes are taken from the magnitude: -12600
  // seconds gives 3 and 30, written "-03:30".
  long magnitude = std::labs(time.offset);
  format_into(buffer, sizeof buffer, "%04d-%02d-%02d,%02d:%02d:%02d.%03d,%c%02d:%02d", time.year,
              time.month, time.day, time.hour, time.minute, time.second, time.millisecond,
              time.offset < 0 ? '-' : '+', static_cast<int>(magnitude / 3600),
              static_cast<int>(magnitude % 3600 / 60));
  return buffer;
}

int metric_system_localtime(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  if (request_param_count(request) > 1) return METRIC_FAIL;
  const char* type_param = request_param(request, 0);
  // A string_view must not be built from a null pointer, so a missing parameter becomes empty text
  // and selects UTC.
  std::string_view type = type_param != nullptr ? type_param : "";
  if (type.empty() || type == "utc") {
    result_set_uint(&result, static_cast<uint64_t>(std::time(nullptr)));
    return METRIC_OK;
  }
  if (type == "local") {
    LOCAL_TIME now;
    if (!local_time_now(&now)) return METRIC_FAIL;
    result_set_string(&result, format_local_time(now));
    return METRIC_OK;
  }
  return METRIC_FAIL;
}
