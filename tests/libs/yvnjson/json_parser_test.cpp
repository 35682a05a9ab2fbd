// Tests of the JSON validator: every reason text, the accepted forms and hostile inputs.
#include <gtest/gtest.h>

#include <string>

#include "yvnjson/json_parser.h"

namespace {

// Runs the JSON validator over broken and valid texts and checks its two results: the length up to
// the end of the object, or 0 together with a reason. Two tests walk tables of CASE entries, one
// comparing the reason and the other the length. The rest build their input in code, for what a
// table shows badly: blanks around the object, embedded NUL bytes, deep nesting and very long
// values.
struct CASE {
  std::string text;
  const char* reason;  // empty when the text is valid
};

TEST(JsonValidate, ReasonTexts) {
  // The text quoted in a reason starts where the check stopped, with blanks skipped: "  x{}" gives
  // 'x{}'. A malformed number or literal is quoted from its first character, so 1.2.3 appears
  // whole, but a bad exponent from the place where its digits should begin: 2e+x} gives 'x}'.
  const CASE cases[] = {
      {"[]", "invalid object format, expected opening character '{' at: '[]'"},
      {"  x{}", "invalid object format, expected opening character '{' at: 'x{}'"},
      {"", "invalid object format, expected opening character '{' at: ''"},
      {"{1:2}", "invalid object name at: '1:2}'"},
      {"{\"a\":1, }", "invalid object name at: '}'"},
      {"{", "invalid object name at: ''"},
      {"{\"a\" 1}", "invalid object name/value separator at: '1}'"},
      {"{\"a\":1 \"b\":2}", "invalid object format, expected closing character '}' at: '\"b\":2}'"},
      {"{\"a\":1", "invalid object format, expected closing character '}' at: ''"},
      {"{\"a\": ", "unexpected end of object value"},
      {"{\"a\":x}", "invalid JSON object value starting character at: 'x}'"},
      {"{\"a\":.5}", "invalid JSON object value starting character at: '.5}'"},
      {"{\"a\":[1,]}", "invalid JSON object value starting character at: ']}'"},
      {"{\"a\":tru}", "invalid literal value at: 'tru}'"},
      {"{\"a\":nul", "invalid literal value at: 'nul'"},
      {"{\"a\":\"abc", "unexpected end of string data"},
      {"{\"ab", "unexpected end of string data"},
      {"{\"a\":\"\\", "invalid escape sequence in string at: '\\'"},
      {"{\"a\":\"\\u12G4\"}", "invalid escape sequence in string at: '\\u12G4\"}'"},
      {"{\"a\":\"\\u12", "invalid escape sequence in string at: '\\u12'"},
      {"{\"a\":\"x\\q\"}", "invalid escape sequence in string data at: '\\q\"}'"},
      {"{\"a\":\"x\x01y\"}", "invalid control character in string data at: '\x01y\"}'"},
      {"{\"a\nb\":1}", "invalid control character in string data at: '\nb\":1}'"},
      {"{\"a\":01}", "invalid numeric value format at: '01}'"},
      {"{\"a\":-}", "invalid numeric value format at: '-}'"},
      {"{\"a\":-.5}", "invalid numeric value format at: '-.5}'"},
      {"{\"a\":1.2.3}", "invalid numeric value format at: '1.2.3}'"},
      {"{\"a\":1e", "unexpected end of numeric value"},
      {"{\"a\":1E-", "unexpected end of numeric value"},
      {"{\"a\":1e}", "invalid power value of number in E notation at: '}'"},
      {"{\"a\":2e+x}", "invalid power value of number in E notation at: 'x}'"},
      {"{\"a\":[1 2]}", "invalid array format, expected closing character ']' at: '2]}'"},
      {"{\"a\":[1}", "invalid array format, expected closing character ']' at: '}'"},
      {"{\"a\":{\"b\":1]}", "invalid object format, expected closing character '}' at: ']}'"},
      {"{\"a\":1}x", "invalid character following JSON object at: 'x'"},
      {"{}{}", "invalid character following JSON object at: '{}'"},
  };
  for (const CASE& c : cases) {
    std::string error;
    // 0 is free to mean failure, because the shortest object, {}, already has length 2.
    EXPECT_EQ(json_validate(c.text, &error), 0u) << c.text;
    EXPECT_EQ(error, c.reason) << c.text;
    // Without an error pointer the answer is the same.
    EXPECT_EQ(json_validate(c.text, nullptr), 0u) << c.text;
  }
}

TEST(JsonValidate, AcceptedForms) {
  // Some of these go beyond the JSON standard: "1." has no digit after the point, and the byte
  // \xff is not valid UTF-8.
  const CASE cases[] = {
      {"{}", ""},
      {"{\"a\":1.}", ""},
      {"{\"a\":-0.5e+3}", ""},
      {"{\"a\":0,\"b\":0.0,\"c\":-0,\"d\":12E7,\"e\":1e-2}", ""},
      {"{\"a\":true,\"b\":false,\"c\":null}", ""},
      {"{ \"a\" : [ 1 , \"x\" , { } , [ ] ] ,\r\n\t\"b\" : { \"c\" : null } }", ""},
      {"{\"\":\"\",\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\":\"x\"}", ""},
      {"{\"caf\xc3\xa9\":\"\x7f\xff\"}", ""},
  };
  for (const CASE& c : cases) {
    std::string error;
    // None of the texts has trailing blanks, so the length must equal the full size; a smaller one
    // would mean that the check ended early.
    EXPECT_EQ(json_validate(c.text, &error), c.text.size()) << c.text << ": " << error;
  }
}

TEST(JsonValidate, LengthCountsLeadingBlanksButNotTrailingOnes) {
  // Two leading blanks and two braces make 4.
  EXPECT_EQ(json_validate("  {}  ", nullptr), 4u);
  // Four leading blanks and the 7 bytes of the object make 11; the line break at the end is
  // accepted but not counted.
  EXPECT_EQ(json_validate("\r\n\t {\"a\":1}\n", nullptr), 11u);
}

TEST(JsonValidate, TextEndsAtFirstNul) {
  // The size is given because a string made from the literal alone would stop at the NUL: 7 bytes
  // of object, the NUL and 7 more make 15. What follows the NUL must not be reported as characters
  // after the object.
  const std::string text("{\"a\":1}\0garbage", 15);
  EXPECT_EQ(json_validate(text, nullptr), 7u);

  std::string error;
  // The NUL now falls inside a string value. It counts as the end of the text, so the reason is an
  // unfinished string and not an invalid control character.
  EXPECT_EQ(json_validate(std::string("{\"a\":\"x\0y\"}", 11), &error), 0u);
  EXPECT_EQ(error, "unexpected end of string data");
}

TEST(JsonValidate, DeepNestingIsCheckedWithoutRecursion) {
  // Deep enough that a validator calling itself for each bracket would be likely to run out of
  // stack.
  constexpr size_t depth = 100000;
  const std::string open = "{\"a\":" + std::string(depth, '[');

  std::string error;
  EXPECT_EQ(json_validate(open, &error), 0u);
  // After the last '[' a value is still due, so the reason speaks of a missing value and not of a
  // missing ']'.
  EXPECT_EQ(error, "unexpected end of object value");

  const std::string closed = open + std::string(depth, ']') + "}";
  EXPECT_EQ(json_validate(closed, &error), closed.size());

  std::string objects = "{";
  for (size_t i = 0; i < depth; i++) objects += "\"o\":{";
  // One brace more than depth, for the one that opens the text.
  objects += std::string(depth + 1, '}');
  EXPECT_EQ(json_validate(objects, &error), objects.size());

  // The outermost array is still open when the first '}' arrives. The closing brackets are as many
  // as the opening ones, so a mere count would accept this text; the kind of each open bracket has
  // to be remembered.
  const std::string mismatched = open + std::string(depth - 1, ']') + "}}";
  EXPECT_EQ(json_validate(mismatched, &error), 0u);
  EXPECT_EQ(error, "invalid array format, expected closing character ']' at: '}}'");
}

TEST(JsonValidate, HugeStringAndNumber) {
  // 8 MiB of plain characters.
  const std::string big(8 << 20, 'x');
  // The number has 100000 digits, more than a built-in type can hold, and must pass on its format
  // alone.
  const std::string text = "{\"a\":\"" + big + "\",\"n\":" + std::string(100000, '9') + "}";
  EXPECT_EQ(json_validate(text, nullptr), text.size());

  std::string error;
  // The same long string without its closing quote, so the end of the text is met only after all
  // of it was scanned.
  EXPECT_EQ(json_validate("{\"a\":\"" + big, &error), 0u);
  EXPECT_EQ(error, "unexpected end of string data");
}

}  // namespace
