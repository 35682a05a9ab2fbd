// Tests of the key aliases, including the fatal configuration errors.
#include "yvncommon/alias.h"

#include <gtest/gtest.h>

#include <string>

#include "exit_status.h"

// Exercises an alias table that is shared by the whole process, so the fixture empties it before
// and after each test to keep names from leaking between them. Entries go in through
// load_alias_lines or register_alias and are looked up with resolve_alias. Fatal errors are
// watched in child processes; the threadsafe style starts the test program anew for each, instead
// of going on from a bare fork.
class AliasTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    free_aliases();
  }
  void TearDown() override { free_aliases(); }
};

TEST_F(AliasTest, ResolvesOnlyTheWholeKeyText) {
  load_alias_lines({"ping:agent.ping", "cpu[1]:system.cpu.util[,idle]", "url:web.page.get[h:80]"});
  EXPECT_STREQ(resolve_alias("ping"), "agent.ping");
  EXPECT_STREQ(resolve_alias("cpu[1]"), "system.cpu.util[,idle]");
  EXPECT_STREQ(resolve_alias("url"), "web.page.get[h:80]");  // split at the first colon
  const char* key = "ping[]";
  // Compares pointers, not text: a key without an alias comes back as the very pointer passed in.
  EXPECT_EQ(resolve_alias(key), key);
  EXPECT_STREQ(resolve_alias("PING"), "PING");
  // The value is not resolved again.
  register_alias("p2", "ping");
  EXPECT_STREQ(resolve_alias("p2"), "ping");
}

TEST_F(AliasTest, NamesAreListedNewestFirstAndFreed) {
  load_alias_lines({"first:a", "second:b"});
  register_alias("third", "c");
  EXPECT_EQ(alias_names(), (std::vector<std::string>{"third", "second", "first"}));
  free_aliases();
  EXPECT_TRUE(alias_names().empty());
  EXPECT_STREQ(resolve_alias("first"), "first");
}

TEST_F(AliasTest, LongNamesAreCutTo118Characters) {
  // Stored as its first 118 characters, so the full 130 no longer match.
  std::string name(130, 'n');
  register_alias(name.c_str(), "agent.ping");
  EXPECT_STREQ(resolve_alias(name.substr(0, 118).c_str()), "agent.ping");
  EXPECT_STREQ(resolve_alias(name.c_str()), name.c_str());
  EXPECT_EQ(alias_names().front().size(), 118u);
}

TEST_F(AliasTest, BadLinesEndTheProcess) {
  EXPECT_EXIT(load_alias_lines({"ok:agent.ping", "no colon here"}),
              testing::ExitedWithCode(exit_status_minus_one()),
              "Alias \"no colon here\" FAILED: not colon-separated");
  EXPECT_EXIT(load_alias_lines({"ping:agent.ping", "ping:agent.version"}),
              testing::ExitedWithCode(exit_status_minus_one()),
              "failed to add Alias \"ping\": duplicate name");
  // Names equal once cut are the same stored name.
  std::string a = std::string(118, 'x') + "a", b = std::string(118, 'x') + "b";
  // `a` and `b` differ only in character 119, which is cut off, so the second registration finds
  // the first one's name.
  EXPECT_EXIT(
      {
        register_alias(a.c_str(), "1");
        register_alias(b.c_str(), "2");
      },
      testing::ExitedWithCode(exit_status_minus_one()), "duplicate name");
}
