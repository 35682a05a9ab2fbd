// Tests of the item key syntax: splitting, the parameter grammar, requests and the argument check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yvncommon/common.h"
#include "yvnexec/execute.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// These tests run tables of item keys through splitting, request parsing and the functions that
// work on the parameter text, and compare the results. A key is first split into a name and the
// raw text between the brackets; that text then goes to the counting, length and copy functions,
// while parse_item_request takes the whole key. The tables hold the grammar, so a change of syntax
// starts with a new row. One global setting is shared, and its fixture puts it back after the
// test.
struct SplitCase {
  const char* key;
  int kind;
  const char* name;
  const char* params;
};

TEST(SplitItemKey, NamesAndParameterTexts) {
  const SplitCase cases[] = {
      {"agent.ping", KEY_WITHOUT_PARAMS, "agent.ping", ""},
      {"vfs.fs.size[c:,free]", KEY_WITH_PARAMS, "vfs.fs.size", "c:,free"},
      {"A-z_0.9[]", KEY_WITH_PARAMS, "A-z_0.9", ""},
      {"key[a]b]", KEY_WITH_PARAMS, "key", "a]b"},
      {"key[[x]]", KEY_WITH_PARAMS, "key", "[x]"},
      {"my key", KEY_INVALID, nullptr, nullptr},
      {"[x]", KEY_INVALID, nullptr, nullptr},
      {"key]", KEY_INVALID, nullptr, nullptr},
      {"key[", KEY_INVALID, nullptr, nullptr},
      {"key[x]y", KEY_INVALID, nullptr, nullptr},
      {"", KEY_INVALID, nullptr, nullptr},
      {"cl\xc3\xa9", KEY_INVALID, nullptr, nullptr},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.key);
    // Filled beforehand so that an output left untouched shows: "agent.ping" must turn params from
    // "old" into an empty text.
    std::string name = "old", params = "old";
    ASSERT_EQ(split_item_key(c.key, name, params), c.kind);
    // 64 bytes exceed every name and parameter text in the table, so a KEY_INVALID here comes from
    // the syntax and not from the buffer size.
    char name_buf[64], params_buf[64];
    ASSERT_EQ(split_item_key_buf(c.key, name_buf, sizeof name_buf, params_buf, sizeof params_buf),
              c.kind);
    // Rows of invalid keys hold null pointers, which must not reach the string comparisons below.
    if (c.kind == KEY_INVALID) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(params, c.params);
    EXPECT_STREQ(name_buf, c.name);
    EXPECT_STREQ(params_buf, c.params);
  }
}

TEST(SplitItemKey, BufferLimits) {
  // 2048 characters need 2049 bytes with the terminating zero, one more than the name buffer has.
  std::string long_name(2048, 'k');
  char name[2048];
  char params[8];
  EXPECT_EQ(split_item_key_buf(long_name, name, sizeof name, nullptr, 0), KEY_INVALID);
  // Without a name buffer the name's length does not matter.
  EXPECT_EQ(split_item_key_buf(long_name, nullptr, 0, params, sizeof params), KEY_WITHOUT_PARAMS);
  EXPECT_STREQ(params, "");

  // The longest name that fits: 2047 characters and the terminating zero.
  std::string fits(2047, 'k');
  EXPECT_EQ(split_item_key_buf(fits, name, sizeof name, nullptr, 0), KEY_WITHOUT_PARAMS);
  EXPECT_EQ(std::string(name), fits);

  // Seven characters and the zero fill the 8 bytes; the eighth character below makes a well-formed
  // key KEY_INVALID.
  EXPECT_EQ(split_item_key_buf("k[1234567]", name, sizeof name, params, sizeof params),
            KEY_WITH_PARAMS);
  EXPECT_STREQ(params, "1234567");
  EXPECT_EQ(split_item_key_buf("k[12345678]", name, sizeof name, params, sizeof params),
            KEY_INVALID);
}

// One key with its expected parameters after quotes and outer array brackets are removed.
// "agent.ping" has no parameters, but "key[]" has one that is empty.
struct ParseCase {
  const char* key;
  bool ok;
  std::vector<std::string> params;
};

// Every parameter is checked three ways: through the request, dup_key_param and copy_key_param;
// the count must agree with the request.
TEST(ParseItemRequest, ParameterGrammar) {
  // Spaces before a parameter are dropped, but those after an unquoted one belong to it: "[ a , b
  // ]" gives "a " and "b ". A backslash escapes only a quote, so "c:\dir" keeps its own, while in
  // "a\" the closing quote is escaped and the text never ends.
  const ParseCase cases[] = {
      {"agent.ping", true, {}},
      {"vfs.fs.size[c:,free]", true, {"c:", "free"}},
      {"key[]", true, {""}},
      {"key[a,]", true, {"a", ""}},
      {"key[,]", true, {"", ""}},
      {"key[ a , b ]", true, {"a ", "b "}},
      {R"(key["a,b"])", true, {"a,b"}},
      {R"(key["say \"hi\""])", true, {R"(say "hi")"}},
      {R"(key["c:\dir"])", true, {R"(c:\dir)"}},
      {R"(key[ "a" ,b])", true, {"a", "b"}},
      {R"(key[" a "])", true, {" a "}},
      {R"(key["a" b])", false, {}},
      {R"(key["abc])", false, {}},
      {R"(key["a\"])", false, {}},
      {"key[[a,b]", false, {}},
      {"key[[a,b],c]", true, {"a,b", "c"}},
      {"key[[a,b] , c]", true, {"a,b", "c"}},
      {"key[[a,b]x]", false, {}},
      {"key[[a]]]", false, {}},
      {R"(key[a"b])", true, {R"(a"b)"}},
      {"key[a]b]", true, {"a]b"}},
      {"key[]a]", true, {"]a"}},
      {"key[a[b]", true, {"a[b"}},
      {R"(key[[a, "b c", [d,e]]])", true, {R"(a,"b c",[d,e])"}},
      {"key[[[a] ],b]", true, {"[a]", "b"}},
      {"key[[]]", true, {""}},
      {R"(key[["x" ]])", true, {R"("x")"}},
      {R"(key[["x" y]])", false, {}},
      // Inside an array a quoted element is kept as written, escape included.
      {R"(key[["a\"b"]])", true, {R"("a\"b")"}},
      {"my key", false, {}},
      {"key[", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.key);
    ITEM_REQUEST request;
    // Parsing must replace what the request held: a leftover "stale" would raise the count by one
    // or survive a failure.
    request.key_name = "stale";
    request.params.push_back("stale");
    ASSERT_EQ(parse_item_request(c.key, &request), c.ok ? SUCCEED : FAIL);
    if (!c.ok) {
      EXPECT_TRUE(request.key_name.empty());
      EXPECT_EQ(request_param_count(request), 0);
      std::string name, params;
      // Some refused keys still split, because only the parameter text is bad. For those the count
      // is 0, which marks an error.
      if (split_item_key(c.key, name, params) == KEY_WITH_PARAMS) {
        EXPECT_EQ(count_key_params(params), 0);
      }
      continue;
    }
    ASSERT_EQ(request_param_count(request), static_cast<int>(c.params.size()));
    std::string name, params;
    split_item_key(c.key, name, params);
    EXPECT_EQ(request.key_name, name);
    // A key without brackets also gives an empty parameter text, which count_key_params takes as
    // one empty parameter, so the counts can be compared only when there are parameters.
    if (!c.params.empty()) {
      EXPECT_EQ(count_key_params(params), static_cast<int>(c.params.size()));
    }
    for (size_t i = 0; i < c.params.size(); ++i) {
      // The request counts parameters from 0, the functions on the text count from 1.
      int n = static_cast<int>(i) + 1;
      // This has to stop the test on null, since the next line compares the pointer as a string.
      ASSERT_NE(request_param(request, static_cast<int>(i)), nullptr);
      EXPECT_EQ(request_param(request, static_cast<int>(i)), c.params[i]);
      EXPECT_EQ(dup_key_param(params, n), c.params[i]);
      size_t length = 0;
      EXPECT_EQ(key_param_length(params, n, &length), 0);
      EXPECT_EQ(length, c.params[i].size());
      char buf[64];
      EXPECT_EQ(copy_key_param(params, n, buf, sizeof buf), 0);
      EXPECT_EQ(std::string(buf), c.params[i]);
    }
    // An index just past the end and a negative one both give null.
    EXPECT_EQ(request_param(request, static_cast<int>(c.params.size())), nullptr);
    EXPECT_EQ(request_param(request, -1), nullptr);
  }
}

// One copy of parameter n into size bytes: ret is 0 for a complete copy and 1 for a failure, and
// buf is what the buffer holds afterwards in either case.
struct CopyCase {
  const char* text;
  int n;
  size_t size;
  int ret;
  const char* buf;
};

TEST(CopyKeyParam, LimitsAndFailures) {
  // The size includes the terminating zero: "abc" needs 4 bytes, and with 3 the call returns 1 but
  // leaves "ab" terminated.
  const CopyCase cases[] = {
      {"a,b", 3, 16, 1, ""},
      {"a,b", 2, 1, 1, ""},
      {"a,b", 2, 2, 0, "b"},
      {"abc", 1, 3, 1, "ab"},
      {"abc", 1, 4, 0, "abc"},
      {"", 1, 4, 0, ""},
      {"", 2, 4, 1, ""},
      {"a,b", 0, 4, 1, ""},
      // Extraction stops once its parameter is complete: the bad rest is not read.
      {"a,\"b", 1, 8, 0, "a"},
      {"a,\"b", 2, 8, 1, "b"},
      {"\"a\" x,b", 1, 8, 1, "a"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " #" << c.n << " size " << c.size);
    // The junk proves that a failed copy still writes: a missing parameter must leave an empty
    // string.
    char buf[16] = "junk";
    EXPECT_EQ(copy_key_param(c.text, c.n, buf, c.size), c.ret);
    EXPECT_STREQ(buf, c.buf);
  }
  // With size 0 there is no room even for the terminating zero, so nothing may be written.
  char untouched = 'x';
  EXPECT_EQ(copy_key_param("a", 1, &untouched, 0), 1);
  EXPECT_EQ(untouched, 'x');

  EXPECT_EQ(dup_key_param("a,b", 3), std::nullopt);
  size_t length = 99;
  EXPECT_EQ(key_param_length("a,b", 3, &length), 1);
  // Null text has no parameters, empty text has one empty parameter.
  EXPECT_EQ(count_key_params(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(count_key_params(""), 1);
}

// A key of many parameters is taken apart in time linear in its length.
TEST(ParseItemRequest, ManyParameters) {
  // 100000 commas separate 100001 empty parameters, the last at index 100000. Searching from the
  // start for each one would take about 5 billion steps.
  std::string key = "k[" + std::string(100000, ',') + "]";
  ITEM_REQUEST request;
  ASSERT_EQ(parse_item_request(key, &request), SUCCEED);
  EXPECT_EQ(request_param_count(request), 100001);
  EXPECT_STREQ(request_param(request, 100000), "");
}

// Clearing drops the parameters but keeps the name, so new ones can be pushed under the same key;
// freeing empties both and leaves the object readable.
TEST(ItemRequest, Lifecycle) {
  ITEM_REQUEST request;
  ASSERT_EQ(parse_item_request("k[a,b]", &request), SUCCEED);
  clear_request_params(&request);
  EXPECT_EQ(request.key_name, "k");
  EXPECT_EQ(request_param_count(request), 0);
  push_request_param(&request, "cmd");
  EXPECT_EQ(request_param_count(request), 1);
  EXPECT_STREQ(request_param(request, 0), "cmd");
  free_item_request(&request);
  EXPECT_TRUE(request.key_name.empty());
  EXPECT_EQ(request_param_count(request), 0);
}

class CheckParamChars : public testing::Test {
 protected:
  // Runs after a failed check too, so the value 1 set by the test cannot reach later tests.
  void TearDown() override { item_settings.unsafe_user_parameters = 0; }
};

TEST_F(CheckParamChars, RefusesShellCharacters) {
  // Every refused character gives the one message listing them all; posix/ and win32/ pin each
  // build's exact text.
  std::string expected;
  std::string error;
  EXPECT_EQ(check_param_chars("ls -l", error), SUCCEED);
  EXPECT_EQ(check_param_chars("", error), SUCCEED);
  // The view ends before the terminating zero, which a loop over a string literal would include.
  for (char c : std::string_view(EXECUTE_SHELL_SPECIAL_CHARS)) {
    SCOPED_TRACE(static_cast<int>(c));
    // Emptied each time so that the message of the previous character cannot pass for this one.
    error.clear();
    EXPECT_EQ(check_param_chars(std::string("a") + c + "b", error), FAIL);
    if (expected.empty()) expected = error;
    EXPECT_EQ(error, expected);
  }
  // With the setting at 1 the same check accepts text regardless of such characters.
  item_settings.unsafe_user_parameters = 1;
  EXPECT_EQ(check_param_chars("a;b", error), SUCCEED);
  EXPECT_EQ(check_param_chars("ls -l", error), SUCCEED);
}

}  // namespace
