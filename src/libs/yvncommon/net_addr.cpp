// Syntax checks for IP addresses and host names.
#include "yvncommon/net_addr.h"

#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

// Judges text in one pass over its characters. The address checks count the digits of the current
// group and the separators, and fail at the first character that breaks a limit. The last group is
// judged after the loop, since no separator follows it. The public address functions wrap these
// checks in debug records, and is_ip tries the IPv6 form only when the IPv4 one fails.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int check_ip4(std::string_view text) {
  int dots = 0;
  size_t digits = 0;
  for (char c : text) {
    if (is_digit(c)) {
      if (++digits > 3) return FAIL;
    } else if (c == '.') {
      // A dot must close a group that has digits, which refuses ".1.2.3" and "1..2.3" here.
      if (digits == 0 || ++dots > 3) return FAIL;
      digits = 0;
    } else {
      return FAIL;
    }
  }
  return (dots == 3 && digits > 0) ? SUCCEED : FAIL;
}

int check_ip6(std::string_view text) {
  size_t digits = 0;  // in the current group
  bool any_digit = false;
  int colons = 0, double_colons = 0;
  for (char c : text) {
    if (is_hex_digit(c)) {
      digits++;
      any_digit = true;
    } else if (c == ':') {
      // A colon right after another one makes a pair; the leading colon of "::1" does not
      // count on its own.
      if (digits == 0 && colons > 0) double_colons++;
      // Here digits is still the length of the group this colon ends. In ":::" the second and
      // third colons each count a pair, so the third one fails.
      if (digits > 4 || double_colons > 1) return FAIL;
      digits = 0;
      colons++;
    } else {
      return FAIL;
    }
  }
  // any_digit refuses a bare "::", which would pass the colon limits.
  return (colons >= 2 && colons <= 7 && any_digit && digits <= 4) ? SUCCEED : FAIL;
}

}  // namespace

int is_ip4(std::string_view text) {
  // The precision bounds the read, because a string_view need not end in a NUL.
  yvn_log(LOG_LEVEL_DEBUG, "In %s() ip:'%.*s'", "is_ip4", static_cast<int>(text.size()),
          text.data());
  int ret = check_ip4(text);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "is_ip4", result_code_name(ret));
  return ret;
}

int is_ip6(std::string_view text) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s() ip:'%.*s'", "is_ip6", static_cast<int>(text.size()),
          text.data());
  int ret = check_ip6(text);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "is_ip6", result_code_name(ret));
  return ret;
}

int is_ip(std::string_view text) {
  yvn_log(LOG_LEVEL_DEBUG, "In is_ip() ip:'%.*s'", static_cast<int>(text.size()), text.data());
  return is_ip4(text) == SUCCEED ? SUCCEED : is_ip6(text);
}

bool is_hostname_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

int check_hostname(std::string_view text) {
  if (text.empty() || text.size() > 64) return FAIL;
  for (char c : text) {
    if (!is_hostname_char(c)) return FAIL;
  }
  return SUCCEED;
}
