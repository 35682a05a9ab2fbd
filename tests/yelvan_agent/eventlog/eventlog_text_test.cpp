// The trimming of formatted event log messages.
#include <gtest/gtest.h>

#include "yelvan_agent/eventlog/eventlog_text.h"

namespace {

// Checks that strip_message_end cuts blanks and line ends off the tail of a message in place,
// empties one made only of them, and keeps inner line breaks.
TEST(EventlogText, MessageEnds) {
  for (const auto& [in, out] : {std::pair<std::string, std::string>{"text \r\n", "text"},
                                {"text", "text"},
                                {" \r\n ", ""},
                                {"a\r\nb\r\n", "a\r\nb"}}) {
    std::string m = in;
    strip_message_end(m);
    EXPECT_EQ(out, m);
  }
}

}  // namespace
