// Text helpers on std::string: trimming, case, delimited lists, formatting and bounded copies.
#include "yvncommon/str.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "yvncommon/common.h"

// Edits strings in place, searches views and produces printf-style text, keeping no state between
// calls. The trimming helpers find what to keep before they change the string. Formatting into
// strings runs through yvn_vformat, which yvn_format and str_append_format wrap, while format_into
// and copy_bounded write to a caller's buffer and cut what does not fit.
size_t rtrim_chars(std::string& text, std::string_view set) {
  size_t keep = text.find_last_not_of(set);
  size_t removed = (keep == std::string::npos) ? text.size() : text.size() - keep - 1;
  text.resize(text.size() - removed);
  return removed;
}

size_t ltrim_chars(std::string& text, std::string_view set) {
  size_t first = text.find_first_not_of(set);
  size_t removed = (first == std::string::npos) ? text.size() : first;
  text.erase(0, removed);
  return removed;
}

void trim_list_spaces(std::string& text, char delimiter) {
  constexpr std::string_view blanks = " \t";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t end = text.find(delimiter, pos);
    std::string_view element(text.data() + pos,
                             (end == std::string::npos ? text.size() : end) - pos);
    size_t first = element.find_first_not_of(blanks);
    // A blank element becomes empty but its delimiter stays, so the number of elements does not
    // change: "a, ,b" gives "a,,b".
    if (first == std::string_view::npos) {
      element = {};
    } else {
      element = element.substr(first, element.find_last_not_of(blanks) - first + 1);
    }
    out += element;
    if (end == std::string::npos) break;
    out += delimiter;
    pos = end + 1;
  }
  text = std::move(out);
}

void strip_trailing_zeros(std::string& text) {
  if (text.find('.') == std::string::npos) return;
  // "1.50e10" ends in exponent digits; cutting them would change the number.
  if (text.find_first_of("eE") != std::string::npos) return;
  size_t keep = text.find_last_not_of('0');
  text.resize(keep + 1);  // a '.' is there, so keep is never npos
  // "10.00" was cut to "10." above and ends as "10"; ".0" ends as an empty string.
  if (text.back() == '.') text.pop_back();
}

void str_to_upper(std::string& text) {
  // The cast matters: toupper is undefined for negative values other than EOF, which a signed char
  // gives for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

namespace {

int lower_byte(char c) { return std::tolower(static_cast<unsigned char>(c)); }

}  // namespace

int strncase_compare(std::string_view a, std::string_view b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // The end of a view compares like the terminating NUL of a C string.
    int ca = i < a.size() ? lower_byte(a[i]) : 0;
    int cb = i < b.size() ? lower_byte(b[i]) : 0;
    if (ca != cb) return ca - cb;
    // Equal zeros mean both texts ended here, or both hold a NUL, so nothing later is compared.
    if (ca == 0) return 0;
  }
  return 0;
}

size_t strcase_find(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= haystack.size(); i++) {
    size_t j = 0;
    while (j < needle.size() && lower_byte(haystack[i + j]) == lower_byte(needle[j])) j++;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

int in_delimited_list(std::string_view list, std::string_view value, char delimiter) {
  for (;;) {
    size_t end = list.find(delimiter);
    // With no delimiter left, end is npos and substr takes the whole rest. An empty list therefore
    // counts as one empty element and matches an empty value.
    if (list.substr(0, end) == value) return SUCCEED;
    if (end == std::string_view::npos) return FAIL;
    list.remove_prefix(end + 1);
  }
}

void replace_span(std::string& text, size_t start, size_t& end, std::string_view replacement) {
  if (start > end || end >= text.size()) return;
  text.replace(start, end - start + 1, replacement);
  // For "a{X}b" with start 1 and end 3, the replacement "yy" gives "ayyb" and end 2.
  end = start + replacement.size() - 1;
}

std::string_view program_basename(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string yvn_vformat(const char* fmt, va_list args) {
  char small[256];
  va_list copy;
  // vsnprintf uses up the list it is given, so the measuring pass takes a copy and leaves args for
  // the second pass.
  va_copy(copy, args);
  int needed = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (needed < 0) return {};
  // 255 characters still fit beside the terminator; 256 take the second pass.
  if (static_cast<size_t>(needed) < sizeof(small)) return std::string(small, needed);
  std::string out(static_cast<size_t>(needed), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string yvn_format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = yvn_vformat(fmt, args);
  va_end(args);
  return out;
}

void str_append_format(std::string& text, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The output is complete in its own string before the append, so an argument may point into
  // text.
  text += yvn_vformat(fmt, args);
  va_end(args);
}

size_t format_into(char* buffer, size_t size, const char* fmt, ...) {
  if (size == 0) return 0;
  va_list args;
  va_start(args, fmt);
  int needed = std::vsnprintf(buffer, size, fmt, args);
  va_end(args);
  if (needed < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf returns the untruncated length: with size 8 and 10 characters needed, 7 were
  // written.
  return static_cast<size_t>(needed) < size ? static_cast<size_t>(needed) : size - 1;
}

size_t copy_bounded(char* dest, std::string_view text, size_t size) {
  if (size > 0) {
    // With size 4, "hello" is copied as "hel" and 5 is returned.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
  }
  return text.size();
}
