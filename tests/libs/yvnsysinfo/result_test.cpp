// Tests of item results: setting kinds, and the conversions of get_result_as with their caching.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "yvnsysinfo/sysinfo.h"

namespace {

// Checks how an item result converts from one value kind to another. Each test fills an
// ITEM_RESULT through a setter, asks for another kind through a get_result function, then looks at
// the returned pointer, the value_types bits and the stored fields. A null pointer means that the
// kind could not be had. A converted value stays in the result next to its source, so the order of
// calls on one result matters.
struct TextToUint {
  const char* text;
  std::optional<uint64_t> value;
  const char* trimmed;  // the source text afterwards
};

TEST(GetResultAs, UintFromText) {
  // A fraction is accepted only when it is all zeros: 10.0 gives 10 and 42.5 is refused.
  // UINT64_MAX is the last value that fits; one more is refused rather than wrapped.
  const TextToUint cases[] = {
      {" \"42.000\" ", 42, "42"},
      {"42", 42, "42"},
      {"+7", 7, "7"},
      {"10.0", 10, "10"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"000000000000000000001", 1, "000000000000000000001"},
      {"18446744073709551616", std::nullopt, "18446744073709551616"},
      // Longer than any number text: not read in part.
      {"0000000000000000000001", std::nullopt, "0000000000000000000001"},
      {"42.5", std::nullopt, "42.5"},
      {"-1", std::nullopt, "-1"},
      {"abc", std::nullopt, "abc"},
      {"", std::nullopt, ""},
      {"1 2", std::nullopt, "1 2"},
  };
  for (const TextToUint& c : cases) {
    SCOPED_TRACE(c.text);
    for (unsigned kind : {RESULT_STRING, RESULT_TEXT}) {
      ITEM_RESULT result;
      if (kind == RESULT_STRING) {
        result_set_string(&result, c.text);
      } else {
        result_set_text(&result, c.text);
      }
      uint64_t* value = get_result_uint(&result);
      ASSERT_EQ(value != nullptr, c.value.has_value());
      // A refused conversion must leave the bit clear, or the next request would take uint_value
      // for a cached answer.
      EXPECT_EQ((result.value_types & RESULT_UINT) != 0, c.value.has_value());
      if (value != nullptr) {
        EXPECT_EQ(*value, *c.value);
      }
      // Trimming happens in the source field itself, whichever kind it is: +7 becomes 7 there,
      // while refused text such as 42.5 stays as it was.
      EXPECT_EQ(kind == RESULT_STRING ? result.string_value : result.text_value, c.trimmed);
    }
  }
}

TEST(GetResultAs, FloatFromText) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"+1e3", 1000.0},
      {" \"-1.5e+3\" ", -1500.0},
      {".5", 0.5},
      {"1.", 1.0},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ITEM_RESULT result;
    result_set_text(&result, c.text);
    double* value = get_result_float(&result);
    ASSERT_EQ(value != nullptr, c.value.has_value());
    if (value != nullptr) {
      EXPECT_DOUBLE_EQ(*value, *c.value);
    }
  }
}

TEST(GetResultAs, UintFromDouble) {
  // The value is cut toward zero as a signed 64-bit number and its bits are then read as unsigned,
  // so -3.9 becomes -3 and then 2^64 - 3. Values outside the signed range give 2^63. The last row
  // is the largest double below 2^63, which still converts exactly.
  const struct {
    double value;
    uint64_t expected;
  } cases[] = {
      {3.9, 3},
      {-1.0, UINT64_MAX},
      {-3.9, static_cast<uint64_t>(-3)},
      {1e30, UINT64_C(1) << 63},
      {-1e30, UINT64_C(1) << 63},
      {9223372036854775808.0, UINT64_C(1) << 63},
      {-9223372036854775808.0, UINT64_C(1) << 63},
      {9223372036854774784.0, UINT64_C(9223372036854774784)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ITEM_RESULT result;
    result_set_float(&result, c.value);
    ASSERT_NE(get_result_uint(&result), nullptr);
    EXPECT_EQ(result.uint_value, c.expected);
  }
}

TEST(GetResultAs, StringAndTextForms) {
  ITEM_RESULT result;
  result_set_text(&result, "line1\r\nline2");
  // The string form is the text up to its first line break; the text itself must survive the
  // conversion.
  ASSERT_NE(get_result_str(&result, RESULT_STRING), nullptr);
  EXPECT_EQ(result.string_value, "line1");
  EXPECT_EQ(result.text_value, "line1\r\nline2");

  ITEM_RESULT number;
  result_set_uint(&number, 42);
  EXPECT_EQ(*get_result_str(&number, RESULT_STRING), "42");
  EXPECT_EQ(*get_result_str(&number, RESULT_TEXT), "42");
  EXPECT_DOUBLE_EQ(*get_result_float(&number), 42.0);

  ITEM_RESULT real;
  result_set_float(&real, 1.5);
  EXPECT_EQ(*get_result_str(&real, RESULT_STRING), "1.500000");
  EXPECT_EQ(*get_result_str(&real, RESULT_TEXT), "1.500000");

  ITEM_RESULT string;
  result_set_string(&string, "one line");
  EXPECT_EQ(*get_result_str(&string, RESULT_TEXT), "one line");
}

TEST(GetResultAs, CachingAndAbsentKinds) {
  ITEM_RESULT result;
  result_set_string(&result, "7");
  ASSERT_NE(get_result_uint(&result), nullptr);
  EXPECT_EQ(result.value_types, RESULT_STRING | RESULT_UINT);
  // Answered from the cache: the string no longer matters.
  result.string_value = "junk";
  EXPECT_EQ(*get_result_uint(&result), 7u);

  // The string is the source when both string and text are set.
  ITEM_RESULT both;
  result_set_string(&both, "abc");
  result_set_text(&both, "5");
  EXPECT_EQ(get_result_uint(&both), nullptr);

  // A message is no source for values: it can be fetched only as itself.
  ITEM_RESULT message;
  result_set_message(&message, "failed");
  EXPECT_EQ(get_result_str(&message, RESULT_STRING), nullptr);
  EXPECT_EQ(get_result_uint(&message), nullptr);
  EXPECT_EQ(*get_result_str(&message, RESULT_MESSAGE), "failed");

  ITEM_RESULT text;
  result_set_text(&text, "x");
  EXPECT_EQ(get_result_as(&text, RESULT_MESSAGE), nullptr);
  EXPECT_EQ(get_result_as(&text, 0x10), nullptr);

  ITEM_RESULT empty;
  for (int kind : {RESULT_UINT, RESULT_FLOAT, RESULT_STRING, RESULT_TEXT, RESULT_MESSAGE}) {
    EXPECT_EQ(get_result_as(&empty, kind), nullptr);
  }
  // Failed requests on an empty result must not leave a kind marked as present.
  EXPECT_EQ(empty.value_types, 0u);

  // Freeing clears the cached number as well as the string, so nothing of the old value can be
  // read afterwards.
  free_item_result(&result);
  EXPECT_EQ(result.value_types, 0u);
  EXPECT_EQ(result.uint_value, 0u);
  EXPECT_TRUE(result.string_value.empty());
}

}  // namespace
