// The trimming of formatted event log messages.
#include "yelvan_agent/eventlog/eventlog_text.h"

void strip_message_end(std::string& message) {
  const size_t end = message.find_last_not_of("\r\n ");
  // A message of nothing but these characters finds no position and is erased from 0, so it
  // becomes empty.
  message.erase(end == std::string::npos ? 0 : end + 1);
}
