// Tests of system.run, the user-parameter handler and execute_to_result with real commands run by
// the system's command interpreter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_texts.h"
#include "handler_call.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/common/command.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

namespace fs = std::filesystem;

// The same in both interpreters' languages.
constexpr const char* TO_STDERR = "echo oops 1>&2";

class CommandItems : public testing::Test {
 protected:
  // The settings are global and some tests change them. Without this reset a one-second timeout or
  // enabled remote commands would carry over into the next test.
  void TearDown() override { item_settings = ITEM_SETTINGS(); }
};

// A missing or empty mode means the same as "wait", modes are case-sensitive, and a third
// parameter is refused even when empty. Text written to standard error counts as output.
TEST_F(CommandItems, SystemRunWaits) {
  const struct {
    std::vector<std::optional<std::string>> params;
    const char* text;  // nullptr: the item fails
  } cases[] = {
      {{"echo test"}, "test"},
      {{"echo test", "wait"}, "test"},
      {{"echo test", ""}, "test"},
      {{TWO_LINES}, TWO_LINES_TEXT},
      {{TO_STDERR}, "oops"},
      // Nothing but blanks is no value for system.run.
      {{BLANK_OUTPUT}, nullptr},
      {{"exit 0"}, nullptr},
      {{""}, nullptr},
      {{std::nullopt}, nullptr},
      {{"", "wait"}, nullptr},
      {{"echo test", "wait", ""}, nullptr},
      {{"echo test", "WAIT"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    // Calls the handler directly, so the permission check that evaluate_item applies to system.run
    // plays no part here.
    Call got = call(metric_system_run, c.params);
    if (c.text == nullptr) {
      EXPECT_EQ(got.status, METRIC_FAIL);
      // value_types is a set of bits. A failed item may carry a message or not, but no value.
      EXPECT_EQ(got.result.value_types & ~RESULT_MESSAGE, 0u);
      continue;
    }
    ASSERT_EQ(got.status, METRIC_OK);
    EXPECT_EQ(got.result.value_types, RESULT_TEXT);
    EXPECT_EQ(got.result.text_value, c.text);
  }
}

TEST_F(CommandItems, SystemRunNowaitAndUnknownModes) {
  // The same command fails when waited for, as it prints nothing. With "nowait" the output does
  // not matter and the value is the number 1.
  Call started = call(metric_system_run, {"exit 0", "nowait"});
  ASSERT_EQ(started.status, METRIC_OK);
  EXPECT_EQ(started.result.value_types, RESULT_UINT);
  EXPECT_EQ(started.result.uint_value, 1u);

  // The command is logged before its mode is looked at.
  item_settings.log_remote_commands = 1;
  testing::internal::CaptureStderr();
  Call later = call(metric_system_run, {"echo never", "later"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(later.status, METRIC_FAIL);
  EXPECT_NE(log.find("Executing command 'echo never'"), std::string::npos) << log;
}

TEST_F(CommandItems, UserParameterHandler) {
  Call echoed = call(user_parameter_handler, {"echo a"});
  ASSERT_EQ(echoed.status, METRIC_OK);
  EXPECT_EQ(echoed.result.text_value, "a");

  // Blank output is an empty value here, unlike for system.run.
  for (const char* command : {BLANK_OUTPUT, "exit 0", ""}) {
    SCOPED_TRACE(command);
    Call blank = call(user_parameter_handler, {command});
    ASSERT_EQ(blank.status, METRIC_OK);
    EXPECT_EQ(blank.result.value_types, RESULT_TEXT);
    EXPECT_EQ(blank.result.text_value, "");
  }
  // The handler takes exactly one parameter, the finished command: none and two both fail.
  EXPECT_EQ(call(user_parameter_handler, {}).status, METRIC_FAIL);
  EXPECT_EQ(call(user_parameter_handler, {"echo a", "echo b"}).status, METRIC_FAIL);
}

TEST_F(CommandItems, OutputOverTheLimitFailsBothItems) {
  fs::path path = fs::temp_directory_path() / "yvn_command_items_big.txt";
  {
    // Binary mode keeps the line feed a single byte on Windows too, so the file has the same size
    // everywhere. The enclosing block closes the file, and so flushes it, before the command reads
    // it.
    std::ofstream big(path, std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    // 600 lines of 1024 bytes make 614400 bytes.
    for (int i = 0; i < 600; ++i) big << line;
  }
  // Where u8string returns char8_t text it does not convert to std::string, hence the copy through
  // iterators.
  std::u8string u8 = path.u8string();
  std::string command = print_file(std::string(u8.begin(), u8.end()));

  // The reading stops at the limit; the writer, blocked on the full pipe, then keeps the call
  // waiting for the rest of the Timeout.
  item_settings.timeout = 1;
  ITEM_RESULT result;
  EXPECT_EQ(execute_to_result(command.c_str(), &result), FAIL);
  EXPECT_EQ(result.value_types, RESULT_MESSAGE);
  // Both endings are accepted, a failure without text and the timeout message, so the test does
  // not depend on which one occurs.
  EXPECT_TRUE(result.message.empty() || result.message == "timeout while executing a shell script")
      << result.message;
  // Unlike blank output, a failed run is no empty value for a user parameter.
  EXPECT_EQ(call(user_parameter_handler, {command}).status, METRIC_FAIL);
  fs::remove(path);
}

TEST_F(CommandItems, RegistryRunsUserParametersAndGatesSystemRun) {
  // The tables come first: the registration and the lookups below work on them, and
  // free_metric_list releases them at the end.
  load_metric_tables();
  std::string error;
  // $1 is replaced by the first parameter of the key, so my.echo[a] runs "echo [a]".
  ASSERT_EQ(register_user_parameter("my.echo[*]", "echo [$1]", error), SUCCEED) << error;
  ITEM_RESULT result;
  ASSERT_EQ(evaluate_item("my.echo[a]", 0, &result), SUCCEED);
  EXPECT_EQ(result.text_value, "[a]");

  // One key, three answers: refused by default, allowed by EVAL_LOCAL, and allowed without it once
  // remote commands are enabled. The refusal has to be checked first, because the setting stays on
  // until TearDown.
  EXPECT_EQ(evaluate_item("system.run[echo test]", 0, &result), NOTSUPPORTED);
  ASSERT_EQ(evaluate_item("system.run[echo test]", EVAL_LOCAL, &result), SUCCEED);
  EXPECT_EQ(result.text_value, "test");
  item_settings.enable_remote_commands = 1;
  ASSERT_EQ(evaluate_item("system.run[echo test]", 0, &result), SUCCEED);
  EXPECT_EQ(result.text_value, "test");
  free_item_result(&result);
  free_metric_list();
}

}  // namespace
