// The UTF-16 conversions at the event log interfaces and the trimming of messages.
#include <gtest/gtest.h>

#include "yelvan_agent/eventlog/eventlog_api.h"
#include "yelvan_agent/eventlog/eventlog_text.h"

namespace {

// Converts texts between UTF-16 and UTF-8 in both directions, including a character outside the
// basic plane and malformed input, and then checks that trimming a message touches its end alone.
TEST(EventlogText, Utf16BothWays) {
  const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"Application", "Application"},
      {u"Ereignisanzeige \u00e4\u00f6", "Ereignisanzeige \xc3\xa4\xc3\xb6"},
      {u"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf8, utf16_to_utf8(c.wide));
    EXPECT_EQ(c.wide, utf8_to_utf16(c.utf8));
  }
  // Unpaired surrogates and bytes that are no UTF-8 become U+FFFD.
  EXPECT_EQ(
      "a\xef\xbf\xbd"
      "b",
      utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}));
  EXPECT_EQ("\xef\xbf\xbd", utf16_to_utf8(std::u16string{char16_t(0xDC00)}));
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ((std::u16string{u'a', char16_t(0xFFFD), u'b'}), utf8_to_utf16("a\xff"
                                                                          "b"));
}

// Spaces, CR and LF go from the end in any mix, while the line break inside "a\r\nb" stays. A
// message made of nothing else becomes empty.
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
