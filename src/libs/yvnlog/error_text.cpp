// Texts of C library and system errors for failure messages, in per-thread buffers.
#include <cstdio>
#include <string>
#include <string_view>

#include "yvnbase/thread_object.h"
#include "yvnlog/log.h"
#include "yvnlog/log_platform.h"

namespace {

// Builds error texts as a bracketed code followed by the message the platform layer finds, or by a
// note that the lookup failed. Each public text function keeps its result in its own thread_local
// string, so a returned pointer holds until the same thread calls that function again.
std::string hex_code(unsigned long code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[0x%08lX] ", code);
  return buf;
}

// System texts end in a line break (sometimes after a space); the message goes on a log line.
void trim_message_end(std::string& text) {
  size_t end = text.find_last_not_of("\r\n ");
  // A message of nothing but blanks and line breaks becomes empty; otherwise everything after the
  // last other character goes.
  text.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

const char* errno_text(int errnum) {
  static THREAD_OBJECT<std::string> texts;
  std::string& text = texts.get();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[%d] ", errnum);
  text = prefix;
  text += platform_strerror(errnum);
  return text.c_str();
}

const char* system_error_text(unsigned long error_code) {
  static THREAD_OBJECT<std::string> texts;
  std::string& text = texts.get();
  std::string message;
  unsigned long lookup_error = 0;
  text = hex_code(error_code);
  if (platform_system_message(error_code, &message, &lookup_error)) {
    trim_message_end(message);
    text += message;
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "unable to find message text [0x%08lX]", lookup_error);
    text += buf;
  }
  return text.c_str();
}

const char* module_error_text(unsigned long message_id, const char* module_name) {
  static THREAD_OBJECT<std::string> texts;
  std::string& text = texts.get();
  std::string message;
  unsigned long lookup_error = 0;
  std::string result = hex_code(message_id);
  if (platform_module_message(message_id, module_name, &message, &lookup_error)) {
    trim_message_end(message);
    result += message;
  } else {
    result += "unable to find message text: ";
    result += system_error_text(lookup_error);
  }
  text = std::move(result);
  return text.c_str();
}

unsigned long last_system_error() { return platform_last_error(); }
