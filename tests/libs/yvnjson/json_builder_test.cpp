// Tests of the JSON builder: layout, escaping, and texts that read back as they were written.
#include <gtest/gtest.h>

#include <string>

#include "yvncommon/common.h"
#include "yvnjson/json.h"

namespace {

// Calls the JSON builder step by step and compares the text in its buffer, then feeds larger
// results to the JSON reader to see that names and values survive the round trip. The comparisons
// rely on the buffer being a complete document even while objects or arrays are still open.
// Closing therefore matters for where the next value goes, and the order of add and close calls
// decides the nesting.
TEST(JsonBuilder, NewBuilderHoldsEmptyObjectAndTopLevelCannotBeClosed) {
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  EXPECT_EQ(j.buffer, "{}");
  EXPECT_EQ(j.level, 1);

  EXPECT_EQ(json_builder_close(j), FAIL);
  EXPECT_STREQ(json_last_error(), "cannot close top level object");
  EXPECT_EQ(j.buffer, "{}");

  // Still usable after the refused close.
  json_builder_add_uint64(j, "a", 1);
  EXPECT_EQ(j.buffer, "{\n\t\"a\":1}");
  json_builder_free(j);
  EXPECT_TRUE(j.buffer.empty());
}

TEST(JsonBuilder, AgentDataExampleLayout) {
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  json_builder_add_string(j, "request", "agent data", JSON_TYPE_STRING);
  json_builder_add_array(j, "data");
  json_builder_add_object(j, nullptr);
  json_builder_add_string(j, "host", "localhost", JSON_TYPE_STRING);
  // Ends the object with "host"; the next close ends the "data" array, so that "clock" lands
  // beside "request" at the top level.
  EXPECT_EQ(json_builder_close(j), SUCCEED);
  EXPECT_EQ(json_builder_close(j), SUCCEED);
  json_builder_add_uint64(j, "clock", 5);

  // Members start a new line with one tab per level, while closing brackets stay on the line of
  // the last value.
  EXPECT_EQ(j.buffer,
            "{\n"
            "\t\"request\":\"agent data\",\n"
            "\t\"data\":[\n"
            "\t\t{\n"
            "\t\t\t\"host\":\"localhost\"}],\n"
            "\t\"clock\":5}");
}

TEST(JsonBuilder, ValuesOfEachKind) {
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  // A null pointer is written as the bare word null, although the type asks for a string.
  json_builder_add_string(j, "s", nullptr, JSON_TYPE_STRING);
  json_builder_add_string(j, "i", "-12", JSON_TYPE_INT);
  // The largest 64-bit value; a signed conversion on the way would show up as -1.
  json_builder_add_uint64(j, "u", UINT64_MAX);
  json_builder_add_array(j, "a");
  json_builder_add_string(j, nullptr, "x", JSON_TYPE_STRING);
  json_builder_add_string(j, nullptr, "2", JSON_TYPE_INT);
  json_builder_add_array(j, nullptr);
  json_builder_close(j);
  json_builder_add_object(j, nullptr);
  json_builder_close(j);
  // Ends "a" itself, after its inner array and object. Without this close "o" would go into the
  // array.
  json_builder_close(j);
  json_builder_add_object(j, "o");

  // Plain array elements follow each other on one line, as "x",2 does, but an array or object
  // inside an array starts a new one. "o" was not closed, yet its brace and the outer one are
  // there.
  EXPECT_EQ(j.buffer,
            "{\n\t\"s\":null,\n\t\"i\":-12,\n\t\"u\":18446744073709551615,\n\t\"a\":[\"x\",2,\n"
            "\t\t[],\n\t\t{}],\n\t\"o\":{}}");
}

TEST(JsonBuilder, EscapesNamesAndValues) {
  struct CASE {
    const char* raw;
    const char* escaped;
  };
  // \x7f is escaped like the control characters below \x20. Bytes from \x80 up pass unchanged,
  // even \xff, which is not valid UTF-8.
  const CASE cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "\\/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\\u007f"},
      {"\x1b[0m", "\\u001b[0m"},
      {"caf\xc3\xa9 \xe2\x82\xac \xff", "caf\xc3\xa9 \xe2\x82\xac \xff"},
      {"a\tb/c\x01", "a\\tb\\/c\\u0001"},
  };
  for (const CASE& c : cases) {
    JSON_BUILDER j;
    json_builder_init(j, 4096);
    // The same text serves as name and value, so one comparison covers the escaping of both.
    json_builder_add_string(j, c.raw, c.raw, JSON_TYPE_STRING);
    EXPECT_EQ(j.buffer, std::string("{\n\t\"") + c.escaped + "\":\"" + c.escaped + "\"}")
        << "raw: " << c.raw;
  }
}

// Every byte but NUL, written and read back, comes back unchanged.
TEST(JsonBuilder, EveryByteReadsBackUnchanged) {
  std::string all;
  // NUL is left out because the builder is given C strings, which would end there. The counter is
  // an int, since a char cannot reach 256 and the loop would not end.
  for (int c = 1; c < 256; c++) all += static_cast<char>(c);

  JSON_BUILDER j;
  json_builder_init(j, 4096);
  json_builder_add_string(j, all.c_str(), all.c_str(), JSON_TYPE_STRING);

  JSON_READER reader;
  ASSERT_EQ(json_reader_open(j.buffer.c_str(), reader), SUCCEED) << json_last_error();
  std::string value;
  // Looked up by the raw name, while the buffer holds the escaped one, so this succeeds only if
  // the reader decodes names as well as values.
  ASSERT_EQ(json_reader_value_by_name(reader, all, value, JSON_BUFFER_SIZE), SUCCEED);
  EXPECT_EQ(value, all);
}

// A message far beyond the first 4096 bytes keeps its layout and reads back value by value.
TEST(JsonBuilder, LargeMessageReadsBack) {
  constexpr int count = 500;
  JSON_BUILDER j;
  json_builder_init(j, 4096);
  json_builder_add_string(j, "request", "agent data", JSON_TYPE_STRING);
  json_builder_add_array(j, "data");
  for (int i = 0; i < count; i++) {
    json_builder_add_object(j, nullptr);
    json_builder_add_string(j, "key", ("key[" + std::to_string(i) + "]").c_str(), JSON_TYPE_STRING);
    json_builder_add_uint64(j, "clock", static_cast<uint64_t>(i));
    json_builder_close(j);
  }
  json_builder_close(j);
  json_builder_add_uint64(j, "ns", 7);
  // Makes sure the text really outgrew the size given to json_builder_init; otherwise the test
  // would show nothing about growth.
  ASSERT_GT(j.buffer.size(), 4096u);

  JSON_READER reader, data, item;
  ASSERT_EQ(json_reader_open(j.buffer.c_str(), reader), SUCCEED) << json_last_error();
  ASSERT_EQ(json_reader_brackets_by_name(reader, "data", data), SUCCEED);
  std::string value;
  int i = 0;
  // The walk starts from nullptr and ends when nullptr comes back. i counts along, so each element
  // is checked against its own position.
  for (const char* p = json_reader_next(data, nullptr); p != nullptr;
       p = json_reader_next(data, p), i++) {
    ASSERT_EQ(json_reader_open_brackets(p, item), SUCCEED);
    ASSERT_EQ(json_reader_value_by_name(item, "key", value, JSON_BUFFER_SIZE), SUCCEED);
    EXPECT_EQ(value, "key[" + std::to_string(i) + "]");
    ASSERT_EQ(json_reader_value_by_name(item, "clock", value, JSON_BUFFER_SIZE), SUCCEED);
    EXPECT_EQ(value, std::to_string(i));
  }
  // Catches a walk that stopped early or found no element, where the checks inside the loop would
  // pass unnoticed.
  EXPECT_EQ(i, count);
  ASSERT_EQ(json_reader_value_by_name(reader, "ns", value, JSON_BUFFER_SIZE), SUCCEED);
  EXPECT_EQ(value, "7");
  // The last of the 500 elements has clock 499, and "ns" must be back at one tab after both
  // closes.
  EXPECT_TRUE(j.buffer.ends_with("\n\t\t\t\"clock\":499}],\n\t\"ns\":7}")) << j.buffer;
}

}  // namespace
