// Tests of the JSON reader: opening, walking, look-up by name, decoding and the last-error text.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "yvncommon/common.h"
#include "yvnjson/json.h"

namespace {

// Every element of a container, each as the text from its start to the next one's.
std::vector<std::string> elements(const JSON_READER& reader) {
  // Only the first character of an element is kept, which is enough to tell its kind and its
  // place: [1, "x"] gives "1" and "\"".
  std::vector<std::string> out;
  // A null position starts the walk. After that the last returned pointer is handed back to reach
  // the next element, until null marks the end of the container.
  for (const char* p = json_reader_next(reader, nullptr); p != nullptr;
       p = json_reader_next(reader, p)) {
    out.emplace_back(p, 1);
  }
  return out;
}

TEST(JsonReader, OpenSkipsBlanksAndReportsFailures) {
  JSON_READER reader;
  const char* text = "  {}  ";
  ASSERT_EQ(json_reader_open(text, reader), SUCCEED);
  // The reader holds pointers into the caller's text, so that text has to outlive it. With two
  // leading blanks, start is the '{' at offset 2 and end is the '}' itself at offset 3, not the
  // position after it.
  EXPECT_EQ(reader.start, text + 2);
  EXPECT_EQ(reader.end, text + 3);
  EXPECT_EQ(json_reader_next(reader, nullptr), nullptr);

  // Blanks between the brackets still make an empty container.
  ASSERT_EQ(json_reader_open("{ \r\n\t}", reader), SUCCEED);
  EXPECT_EQ(json_reader_next(reader, nullptr), nullptr);

  // An empty text fails without touching the last error.
  JSON_BUILDER j;
  // Closing the top level of a fresh builder is an error, which plants a known last-error text.
  // The two failing opens below have to leave it as it is.
  json_builder_init(j, 4096);
  json_builder_close(j);
  EXPECT_EQ(json_reader_open("", reader), FAIL);
  EXPECT_EQ(json_reader_open(" \t\r\n", reader), FAIL);
  EXPECT_STREQ(json_last_error(), "cannot close top level object");

  // The top level has to be an object. An array is refused here, although
  // json_reader_open_brackets accepts one.
  EXPECT_EQ(json_reader_open("[]", reader), FAIL);
  EXPECT_STREQ(json_last_error(),
               "cannot parse as a valid JSON object: invalid object format, expected opening "
               "character '{' at: '[]'");

  // The reason is cut to the size of the last-error text.
  const std::string long_bad = "{\"a\":" + std::string(1000, '0') + "}";
  // A number may not begin with a run of zeros, so the message quotes the text from offset 5, just
  // after {"a":. Whatever exceeds 254 characters of the whole message is dropped.
  EXPECT_EQ(json_reader_open(long_bad.c_str(), reader), FAIL);
  EXPECT_EQ(std::string(json_last_error()),
            ("cannot parse as a valid JSON object: invalid numeric value format at: '" +
             long_bad.substr(5))
                .substr(0, 254));
}

TEST(JsonReader, WalksElementsOfMixedTypes) {
  // The string element holds a comma, a bracket, an escaped quote and a brace. The walk has to
  // pass over them as plain text, or it would split the element or end the array too early.
  const char* text = "{\"a\":[1, \"x,]\\\"}\" ,{\"b\":[2,{}]},[ ],null ,true, -3.5e1]}";
  JSON_READER reader, array, inner;
  ASSERT_EQ(json_reader_open(text, reader), SUCCEED) << json_last_error();
  ASSERT_EQ(json_reader_brackets_by_name(reader, "a", array), SUCCEED);
  // Seven elements come out. The contents of the nested object and array are not listed, because
  // the walk stays on one level.
  EXPECT_EQ(elements(array), (std::vector<std::string>{"1", "\"", "{", "[", "n", "t", "-"}));

  std::vector<int> types;
  for (const char* p = json_reader_next(array, nullptr); p != nullptr;
       p = json_reader_next(array, p)) {
    types.push_back(json_value_type(p));
  }
  // Numbers share one type, so -3.5e1 counts as JSON_TYPE_INT just as 1 does. The literal true has
  // no type and gives JSON_TYPE_NONE.
  EXPECT_EQ(types,
            (std::vector<int>{JSON_TYPE_INT, JSON_TYPE_STRING, JSON_TYPE_OBJECT, JSON_TYPE_ARRAY,
                              JSON_TYPE_NULL, JSON_TYPE_NONE, JSON_TYPE_INT}));
  // The error was set by true, and the successful call for -3.5e1 after it did not clear it. The
  // quoted text runs from the value to the end of the whole document, not to the end of the value.
  EXPECT_STREQ(json_last_error(), "Invalid type of JSON value \"true, -3.5e1]}\"");

  // Sub-readers: the object holds one pair whose array ends with an empty object.
  const char* object =
      json_reader_next(array, json_reader_next(array, json_reader_next(array, nullptr)));
  // Here object is the third element: the innermost call starts the walk and the two around it
  // each go one further.
  ASSERT_EQ(json_reader_open_brackets(object, inner), SUCCEED);
  // Since end points at the closing bracket, + 1 is needed to include it in the copied range.
  EXPECT_EQ(std::string(inner.start, inner.end + 1), "{\"b\":[2,{}]}");
  JSON_READER b;
  ASSERT_EQ(json_reader_brackets_by_name(inner, "b", b), SUCCEED);
  EXPECT_EQ(elements(b), (std::vector<std::string>{"2", "{"}));

  // The empty array with a blank inside has no elements.
  JSON_READER empty;
  // A position obtained earlier can be used again to go on from there, so the element after object
  // is the "[ ]".
  ASSERT_EQ(json_reader_open_brackets(json_reader_next(array, object), empty), SUCCEED);
  EXPECT_EQ(json_reader_next(empty, nullptr), nullptr);
}

TEST(JsonReader, FindsPairsByExactName) {
  // The names are near misses of "key": a shorter one, one with a trailing blank, one inside a
  // nested object, and one spelled with an escape.
  const char* text =
      "{\"ke\":\"1\",\"key \":\"2\",\"a,}\\\"\":{\"key\":\"inner\"},\"k\\u0065y\":\"3\","
      "\"key\":\"4\",\"long\":\"0123456789\"}";
  JSON_READER reader;
  ASSERT_EQ(json_reader_open(text, reader), SUCCEED) << json_last_error();
  std::string value;
  struct CASE {
    const char* name;
    const char* value;
  };
  const CASE cases[] = {{"ke", "1"}, {"key ", "2"}, {"key", "3"}};
  for (const CASE& c : cases) {
    ASSERT_EQ(json_reader_value_by_name(reader, c.name, value, JSON_BUFFER_SIZE), SUCCEED)
        << c.name;
    EXPECT_EQ(value, c.value);
  }
  JSON_READER sub;
  // The name is passed in its decoded form, with a bare quote, while the text holds it escaped.
  // The comma and brace in it must not end the name.
  ASSERT_EQ(json_reader_brackets_by_name(reader, "a,}\"", sub), SUCCEED);
  ASSERT_EQ(json_reader_value_by_name(sub, "key", value, JSON_BUFFER_SIZE), SUCCEED);
  EXPECT_EQ(value, "inner");

  EXPECT_EQ(json_reader_find_pair(reader, "mtime"), nullptr);
  EXPECT_STREQ(json_last_error(), "Can't find pair with name \"mtime\"");
  // An empty name is looked up like others and is simply not found.
  EXPECT_EQ(json_reader_value_by_name(reader, "", value, JSON_BUFFER_SIZE), FAIL);
  EXPECT_STREQ(json_last_error(), "Can't find pair with name \"\"");

  // A value that is not an object or array cannot be opened.
  EXPECT_EQ(json_reader_brackets_by_name(reader, "ke", sub), FAIL);
  // The pointer from json_reader_find_pair is the start of the value, so this copy holds the value
  // and the whole remaining text.
  const std::string rest = json_reader_find_pair(reader, "ke");
  // The error quotes at most 64 characters of the text. Without a longer remainder the comparison
  // below would not show the cut.
  ASSERT_GT(rest.size(), 64u);
  EXPECT_EQ(json_last_error(), "Can't open JSON object or array \"" + rest.substr(0, 64) + "\"");
}

// The reader as the active checks use it on a server's answer.
TEST(JsonReader, ActiveChecksAnswer) {
  const char* text =
      "{\"response\":\"success\",\"data\":[{\"key\":\"log[c:\\\\a.log]\",\"delay\":30,"
      "\"lastlogsize\":\"123\",\"mtime\":0},{\"key\":\"agent.ping\",\"delay\":\"60\","
      "\"lastlogsize\":0}],\"regexp\":[]}";
  JSON_READER reader, data, item;
  ASSERT_EQ(json_reader_open(text, reader), SUCCEED) << json_last_error();
  std::string value;
  ASSERT_EQ(json_reader_value_by_name(reader, "response", value, JSON_BUFFER_SIZE), SUCCEED);
  EXPECT_EQ(value, "success");
  ASSERT_EQ(json_reader_brackets_by_name(reader, "data", data), SUCCEED);

  std::vector<std::string> seen;
  // The position p belongs to the data reader, while item is opened again at each element.
  // Look-ups in item do not move the walk.
  for (const char* p = json_reader_next(data, nullptr); p != nullptr;
       p = json_reader_next(data, p)) {
    ASSERT_EQ(json_reader_open_brackets(p, item), SUCCEED);
    // Numbers and strings are read alike as text, so "delay" may be 30 or "60". A missing name
    // gives "-", as for mtime in the second item.
    for (const char* name : {"key", "delay", "lastlogsize", "mtime"}) {
      seen.push_back(json_reader_value_by_name(item, name, value, JSON_BUFFER_SIZE) == SUCCEED
                         ? value
                         : std::string("-"));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"log[c:\\a.log]", "30", "123", "0", "agent.ping", "60",
                                            "0", "-"}));
  // An empty array opens successfully and has no elements, which differs from a missing name,
  // where opening fails.
  ASSERT_EQ(json_reader_brackets_by_name(reader, "regexp", data), SUCCEED);
  EXPECT_EQ(json_reader_next(data, nullptr), nullptr);
}

TEST(JsonReader, DecodesStringsNumbersAndNull) {
  struct CASE {
    const char* text;     // a value followed by the rest of a container
    const char* decoded;  // nullptr: not decoded
    size_t consumed;      // bytes up to the returned position
    int is_null;
  };
  // The consumed counts include the quotes: "plain" takes 5 + 2 = 7 bytes, and eight two-byte
  // escapes take 16 + 2 = 18. A number is decoded only up to its integer part, so -1.5e3 gives
  // "-1" and the returned position is the '.', 2 bytes in.
  const CASE cases[] = {
      {"\"plain\"}", "plain", 7, 0},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", "\"\\/\b\f\n\r\t", 18, 0},
      {"\"\"]", "", 2, 0},
      {"123,", "123", 3, 0},
      {"-1.5e3}", "-1", 2, 0},
      {"0.25]", "0", 1, 0},
      {"null}", "", 4, 1},
      {"true}", nullptr, 0, -1},
      {"false}", nullptr, 0, -1},
      {"{\"a\":1}}", nullptr, 0, -1},
      {"[1]}", nullptr, 0, -1},
      {"42", nullptr, 0, -1},  // a number running to the end of the text
  };
  for (const CASE& c : cases) {
    // The old content shows that an empty string and null really clear the output.
    std::string out = "stale";
    // The value -1 is neither of the flags the decoder sets, so finding it afterwards proves that
    // a failed call left the flag alone.
    int is_null = -1;
    const char* after = json_decode_value(c.text, out, JSON_BUFFER_SIZE, &is_null);
    if (c.decoded == nullptr) {
      EXPECT_EQ(after, nullptr) << c.text;
    } else {
      ASSERT_NE(after, nullptr) << c.text;
      EXPECT_EQ(out, c.decoded) << c.text;
      EXPECT_EQ(after - c.text, static_cast<std::ptrdiff_t>(c.consumed)) << c.text;
    }
    EXPECT_EQ(is_null, c.is_null) << c.text;
  }
  std::string out;
  // The flag is optional, and a null pointer for it is accepted on failure as well.
  EXPECT_EQ(json_decode_value("true}", out, JSON_BUFFER_SIZE, nullptr), nullptr);
  EXPECT_STREQ(json_last_error(), "Invalid type of JSON value \"true}\"");
  EXPECT_EQ(json_decode_value(nullptr, out, JSON_BUFFER_SIZE, nullptr), nullptr);
}

TEST(JsonReader, DecodesUnicodeEscapesToUtf8) {
  struct CASE {
    const char* escaped;
    const char* utf8;
  };
  // A surrogate pair is joined into one character: d83d and de00 give 0x10000 + (0x3d << 10) +
  // 0x200 = U+1F600, four bytes. A surrogate without its partner becomes U+FFFD, and the text
  // after it is still decoded, so in d83d d83d de00 only the first one is replaced. The literal
  // before "A" is split because the hex escape would otherwise take in the A.
  const CASE cases[] = {
      {"\\u0041", "A"},
      {"\\u007f", "\x7f"},
      {"\\u00e9", "\xc3\xa9"},
      {"\\u07FF", "\xdf\xbf"},
      {"\\u2041", "\xe2\x81\x81"},
      {"\\u20AC", "\xe2\x82\xac"},
      {"\\uFFFF", "\xef\xbf\xbf"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\uDBFF\\uDFFF", "\xf4\x8f\xbf\xbf"},
      {"\\ud83d", "\xef\xbf\xbd"},
      {"\\ud83dx", "\xef\xbf\xbdx"},
      {"\\ud83d\\n", "\xef\xbf\xbd\n"},
      {"\\ud83d\\u0041",
       "\xef\xbf\xbd"
       "A"},
      {"\\ud83d\\ud83d\\ude00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\\ude00", "\xef\xbf\xbd"},
      {"\\ude00\\ud83d", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\\u00e9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const CASE& c : cases) {
    // Wrapping the escape in an object sends it through the check in json_reader_open too, so
    // unpaired surrogates have to pass there as well as in decoding.
    const std::string text = std::string("{\"v\":\"") + c.escaped + "\"}";
    JSON_READER reader;
    ASSERT_EQ(json_reader_open(text.c_str(), reader), SUCCEED) << json_last_error();
    std::string out;
    ASSERT_EQ(json_reader_value_by_name(reader, "v", out, JSON_BUFFER_SIZE), SUCCEED);
    EXPECT_EQ(out, c.utf8) << c.escaped;
  }
  // U+0000 is kept as a byte of its own.
  std::string out;
  ASSERT_NE(json_decode_value("\"a\\u0000b\"}", out, JSON_BUFFER_SIZE, nullptr), nullptr);
  // The explicit length 3 is needed, since a string built from the bare literal would stop at the
  // zero byte.
  EXPECT_EQ(out, std::string("a\0b", 3));
}

TEST(JsonReader, LongValuesAreCutAndTheWalkGoesOn) {
  // The escape and the quote at the end matter for the uncut case: they show that the long value
  // is decoded to its last character.
  const std::string big = std::string(5000, 'v') + "\\u00e9\\\"";
  const std::string text = "{\"" + std::string(3000, 'n') + "\":\"" + big +
                           "\",\"next\":\"ok\",\"after\":" + std::string(3000, '7') + "}";
  JSON_READER reader;
  ASSERT_EQ(json_reader_open(text.c_str(), reader), SUCCEED) << json_last_error();

  std::string name, value;
  const char* p = json_reader_next_pair(reader, nullptr, name, JSON_BUFFER_SIZE);
  ASSERT_NE(p, nullptr);
  // The size limit counts a terminating byte, so at most limit - 1 bytes are kept. The same holds
  // for values: a limit of 10 leaves 9 characters.
  EXPECT_EQ(name, std::string(JSON_BUFFER_SIZE - 1, 'n'));
  const char* after = json_decode_value(p, value, 10, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(value, std::string(9, 'v'));
  // Cutting affects only the output. The returned position is still behind the whole value, which
  // lets a caller go on from there.
  EXPECT_EQ(*after, ',');
  // A limit of 0 has to act like 1 and give an empty string, although 0 - 1 would wrap around to a
  // huge size.
  ASSERT_NE(json_decode_value(p, value, 0, nullptr), nullptr);
  EXPECT_EQ(value, "");
  ASSERT_NE(json_decode_value(p, value, 1, nullptr), nullptr);
  EXPECT_EQ(value, "");
  ASSERT_NE(json_decode_value(p, value, SIZE_MAX, nullptr), nullptr);
  EXPECT_EQ(value, std::string(5000, 'v') + "\xc3\xa9\"");

  // The position passed in is the value of the previous pair, and the result is the value of the
  // next one, so the walk does not depend on how much of either was copied.
  p = json_reader_next_pair(reader, p, name, JSON_BUFFER_SIZE);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(name, "next");
  ASSERT_EQ(json_reader_value_by_name(reader, "next", value, JSON_BUFFER_SIZE), SUCCEED);
  EXPECT_EQ(value, "ok");
  // The limit applies to numbers too: 5 leaves four of the 3000 digits.
  ASSERT_EQ(json_reader_value_by_name(reader, "after", value, 5), SUCCEED);
  EXPECT_EQ(value, "7777");
}

TEST(JsonReader, NextPairNeedsAPair) {
  JSON_READER reader, array;
  ASSERT_EQ(json_reader_open("{\"a\":[\"x\",1]}", reader), SUCCEED);
  ASSERT_EQ(json_reader_brackets_by_name(reader, "a", array), SUCCEED);
  std::string name;
  // The first element is a string and could be taken for a name, but no colon follows it, so there
  // is no pair.
  EXPECT_EQ(json_reader_next_pair(array, nullptr, name, JSON_BUFFER_SIZE), nullptr);
  EXPECT_EQ(json_reader_find_pair(array, "x"), nullptr);
}

TEST(JsonReader, OpenBracketsRefusesWhatIsNotAContainer) {
  // In order: a string, a number, a wrong closing bracket, a wrong one at an inner level, a text
  // ending within an escape, and one ending within a string. The last two check that the scan
  // stops at the end of the text.
  const char* cases[] = {"\"a\"}", "1]", "[1}", "{\"a\":[1,2}", "{\"a\":\"\\", "[\"abc"};
  for (const char* text : cases) {
    JSON_READER reader;
    EXPECT_EQ(json_reader_open_brackets(text, reader), FAIL) << text;
    EXPECT_EQ(json_last_error(), "Can't open JSON object or array \"" + std::string(text) + "\"");
  }
  JSON_READER reader;
  EXPECT_EQ(json_reader_open_brackets(nullptr, reader), FAIL);

  // Deep nesting is matched without recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A successful match has to pair the first bracket with the last of 200000, so end is the final
  // character.
  ASSERT_EQ(json_reader_open_brackets(deep.c_str(), reader), SUCCEED);
  EXPECT_EQ(reader.end, deep.c_str() + deep.size() - 1);
  const std::string deep_object = "{\"a\":" + deep + "}";
  JSON_READER top, sub;
  // The same depth is repeated through json_reader_open and a look-up by name, which have to cope
  // with it too.
  ASSERT_EQ(json_reader_open(deep_object.c_str(), top), SUCCEED);
  ASSERT_EQ(json_reader_brackets_by_name(top, "a", sub), SUCCEED);
  EXPECT_EQ(elements(sub), std::vector<std::string>{"["});
}

TEST(JsonReader, LastErrorIsPerThread) {
  JSON_READER reader;
  EXPECT_EQ(json_reader_open("{\"a\":1}", reader), SUCCEED);
  // This sets the main thread's error before the worker starts, so a shared text would be
  // overwritten by the worker's own failure.
  EXPECT_EQ(json_reader_find_pair(reader, "main"), nullptr);
  std::string other;
  std::thread worker([&] {
    JSON_READER r;
    if (json_reader_open("{}", r) == SUCCEED) json_reader_find_pair(r, "worker");
    other = json_last_error();
  });
  // Joining first makes it valid to read what the worker stored in other.
  worker.join();
  EXPECT_EQ(other, "Can't find pair with name \"worker\"");
  EXPECT_STREQ(json_last_error(), "Can't find pair with name \"main\"");
}

TEST(JsonReader, SkipValueLandsRightAfterIt) {
  // Skipping passes over a value in full where decoding may stop early or refuse: -12.5e+3 is
  // skipped up to the '}', and true is skipped although it cannot be decoded. A bare 42 gives
  // null, because nothing after it shows where the number ends.
  struct CASE {
    const char* text;
    const char* rest;  // nullptr: the text ends first
  } cases[] = {
      {"\"a\\\"b\\\\\",1", ",1"},
      {"{\"k\":[1,{\"x\":\"]}\"}]} ]", " ]"},
      {"[[],[[]]],", ","},
      {"-12.5e+3}", "}"},
      {"true ,", " ,"},
      {"null]", "]"},
      {"\"open", nullptr},
      {"[1,2", nullptr},
      {"42", nullptr},
      {"", nullptr},
  };
  for (const CASE& c : cases) {
    const char* after = json_skip_value(c.text);
    if (c.rest == nullptr) {
      EXPECT_EQ(after, nullptr) << c.text;
    } else {
      ASSERT_NE(after, nullptr) << c.text;
      EXPECT_STREQ(after, c.rest) << c.text;
    }
  }
  EXPECT_EQ(json_skip_value(nullptr), nullptr);
}

}  // namespace
