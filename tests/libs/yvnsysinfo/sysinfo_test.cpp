// Tests of the metric registry, item evaluation, user parameters and the print and test output.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"
#include "yvnsysinfo/sysinfo.h"

namespace {

// Follows an item from its key to its answer and its printed line. The Registry fixture loads the
// built-in rows for each test and afterwards clears the rows, aliases and settings, which are all
// global. Tests add rows whose handlers record their call in the shared seen, fail or throw, then
// evaluate keys and compare the status, the result and what the handler received. Rows and aliases
// have to be registered before a key that depends on them is evaluated.
constexpr unsigned P = METRIC_FLAG_PARAMS;

// The built-in items as print mode lists them, in registration order: each key with its sample
// parameters (the counters' own row is left out).
const char* const print_mode_keys[] = {
    "agent.hostname",
    "agent.ping",
    "agent.version",
    "system.localtime[utc]",
    "system.run[echo test]",
    "web.page.get[localhost,,80]",
    "web.page.perf[localhost,,80]",
    "web.page.regexp[localhost,,80,OK]",
    "vfs.file.size[c:\\windows\\win.ini]",
    "vfs.file.time[c:\\windows\\win.ini,modify]",
    "vfs.file.exists[c:\\windows\\win.ini]",
    "vfs.file.contents[c:\\windows\\win.ini]",
    "vfs.file.regexp[c:\\windows\\win.ini,fonts]",
    "vfs.file.regmatch[c:\\windows\\win.ini,fonts]",
    "vfs.file.md5sum[c:\\windows\\win.ini]",
    "vfs.file.cksum[c:\\windows\\win.ini]",
    "net.dns[,example.com]",
    "net.dns.record[,example.com]",
    "net.tcp.dns[,example.com]",
    "net.tcp.dns.query[,example.com]",
    "net.tcp.port[,80]",
    "system.users.num",
    "log[logfile]",
    "logrt[logfile]",
    "eventlog[system]",
    "vfs.fs.size[c:,free]",
    "vfs.fs.discovery",
    "net.tcp.listen[80]",
    "net.if.in[MS TCP Loopback interface,bytes]",
    "net.if.out[MS TCP Loopback interface,bytes]",
    "net.if.total[MS TCP Loopback interface,bytes]",
    "net.if.discovery",
    "net.if.list",
    "vm.memory.size[free]",
    "proc.num[svchost.exe]",
    "system.cpu.util[all,system,avg1]",
    "system.cpu.load[all,avg1]",
    "system.cpu.num[online]",
    "system.sw.arch",
    "system.swap.size[all,free]",
    "system.uptime",
    "system.uname",
    "service_state[Yelvan Agent]",
    "services",
    "perf_counter[\\System\\Processes]",
    "proc_info[svchost.exe]",
    "wmi.get[root\\cimv2,select Caption from Win32_OperatingSystem]",
    "net.tcp.service[ssh,127.0.0.1,22]",
    "net.tcp.service.perf[ssh,127.0.0.1,22]",
    "system.hostname",
};

// What a test handler saw in its last call (tests evaluate in one thread).
struct Seen {
  // Tests compare this count before and after an evaluation; if it has not moved, the key was
  // refused before its handler ran.
  int calls = 0;
  std::vector<std::optional<std::string>> params;
};
// Global because a handler gets only the request and the result. Nothing guards it, so the threads
// of ConcurrentEvaluation must keep to keys that do not use recording_handler.
Seen seen;

int recording_handler(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  ++seen.calls;
  seen.params = request.params;
  result_set_text(&result, "ran");
  return METRIC_OK;
}

// Leaves both a value and a message behind while failing, so that a test can see whether
// evaluation discards them.
int failing_handler_with_value(const ITEM_REQUEST&, ITEM_RESULT& result) {
  result_set_uint(&result, 5);
  result_set_message(&result, "handler's own reason");
  return METRIC_FAIL;
}

// Stands for a handler that ends in an exception; evaluate_item has to turn it into NOTSUPPORTED
// instead of letting it reach the caller.
int throwing_handler(const ITEM_REQUEST&, ITEM_RESULT&) { throw std::runtime_error("broken"); }

// With a null arg the metric's optional argument stays unset. A failed ASSERT here only leaves
// this helper: the test is marked as failed but its body goes on.
void add_row(const char* key, unsigned flags, METRIC_HANDLER handler, const char* arg) {
  METRIC metric;
  metric.key = key;
  metric.flags = flags;
  metric.handler = handler;
  if (arg != nullptr) metric.arg = arg;
  std::string error;
  ASSERT_EQ(register_metric(metric, error), SUCCEED) << error;
}

// Fresh built-in registry, no aliases, default settings.
class Registry : public testing::Test {
 protected:
  // seen is reset as well, since a count or parameters left by an earlier test would otherwise
  // carry over into this one.
  void SetUp() override {
    free_aliases();
    load_metric_tables();
    seen = Seen();
  }
  // Tests write to item_settings directly (hostname, enable_remote_commands,
  // unsafe_user_parameters), so the defaults are put back here for whatever runs next.
  void TearDown() override {
    free_metric_list();
    free_aliases();
    item_settings = ITEM_SETTINGS();
  }

  static int eval(std::string_view key, unsigned flags, ITEM_RESULT* result) {
    return evaluate_item(key, flags, result);
  }
  // Besides the status, this demands that the message is the only kind present and that it is the
  // fixed text. A handler's own value or reason showing through would fail the check.
  static void expect_not_supported(std::string_view key, unsigned flags = 0) {
    SCOPED_TRACE(std::string(key));
    ITEM_RESULT result;
    EXPECT_EQ(evaluate_item(key, flags, &result), NOTSUPPORTED);
    EXPECT_EQ(result.value_types, RESULT_MESSAGE);
    EXPECT_EQ(result.message, "YVN_NOTSUPPORTED");
  }
};

TEST_F(Registry, LoadingAgainStartsOver) {
  const size_t builtin = metric_list().size();
  std::string error;
  ASSERT_EQ(register_user_parameter("my.extra", "echo 1", error), SUCCEED) << error;
  load_metric_tables();
  EXPECT_EQ(metric_list().size(), builtin);
  expect_not_supported("my.extra");
}

TEST_F(Registry, AgentItems) {
  ITEM_RESULT result;
  ASSERT_EQ(eval("agent.ping", 0, &result), SUCCEED);
  EXPECT_EQ(result.value_types, RESULT_UINT);
  EXPECT_EQ(result.uint_value, 1u);

  ASSERT_EQ(eval("agent.version", 0, &result), SUCCEED);
  EXPECT_EQ(*get_result_str(&result, RESULT_TEXT), "2.2.9rc1");

  // With default settings the item has no answer. Once the hostname is set, the next evaluation
  // picks it up without the registry being loaded again.
  expect_not_supported("agent.hostname");
  item_settings.hostname = "Web server_01";
  ASSERT_EQ(eval("agent.hostname", 0, &result), SUCCEED);
  EXPECT_EQ(result.string_value, "Web server_01");
}

TEST_F(Registry, NotSupportedKeys) {
  // agent.ping takes no parameters, so even empty brackets are refused, and a trailing space is
  // not trimmed. vfs.file.size[a lacks its closing bracket. log and eventlog parse well but their
  // handlers fail.
  for (const char* key : {"agent.ping[]", "agent.ping[x]", "no.such.key", "vfs.file.size[a",
                          "agent.ping ", "", "log[file]", "eventlog[system]"}) {
    expect_not_supported(key);
  }
  // The length of 12 covers the ten characters of agent.ping, the zero byte and the x. Code that
  // stopped at the zero byte would find agent.ping and wrongly succeed.
  expect_not_supported(std::string_view("agent.ping\0x", 12));
}

TEST_F(Registry, LogItemsAnswerOnlyActiveChecks) {
  // The handlers are called directly because evaluate_item replaces their reason with
  // YVN_NOTSUPPORTED. One parsed request serves all three.
  ITEM_REQUEST request;
  ASSERT_EQ(parse_item_request("logrt[file]", &request), SUCCEED);
  for (METRIC_HANDLER handler : {metric_log, metric_logrt, metric_eventlog}) {
    ITEM_RESULT result;
    EXPECT_EQ(handler(request, result), METRIC_FAIL);
    EXPECT_EQ(result.message, "Accessible only as active check!");
  }
}

TEST_F(Registry, FailingHandlersLeaveOnlyTheMessage) {
  add_row("test.fail", P, failing_handler_with_value, nullptr);
  add_row("test.throw", 0, throwing_handler, nullptr);
  expect_not_supported("test.fail[a]");
  expect_not_supported("test.throw");
}

TEST_F(Registry, RemoteCommandGate) {
  // The built-in rows go first: system.run is among them, and a second row with the same key would
  // be refused.
  free_metric_list();
  add_row("system.run", P, recording_handler, "echo test");
  add_row("other.run", P, recording_handler, nullptr);
  register_alias("run.it", "system.run[echo test]");

  // Without EVAL_LOCAL, system.run is let through only when the setting is exactly 1; 2 is refused
  // like 0. The run.it rows show that the gate looks at the key behind an alias, and other.run,
  // with the same handler, that no other key is held back.
  const struct {
    const char* key;
    int enable_remote_commands;
    unsigned flags;
    int expected;
  } cases[] = {
      {"system.run[echo test]", 0, 0, NOTSUPPORTED},
      {"system.run[echo test]", 0, EVAL_LOCAL, SUCCEED},
      {"system.run[echo test]", 1, 0, SUCCEED},
      {"system.run[echo test]", 2, 0, NOTSUPPORTED},
      {"run.it", 0, 0, NOTSUPPORTED},
      {"run.it", 0, EVAL_LOCAL, SUCCEED},
      {"other.run[echo test]", 0, 0, SUCCEED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.key << " enable=" << c.enable_remote_commands << " flags=" << c.flags);
    item_settings.enable_remote_commands = c.enable_remote_commands;
    int calls = seen.calls;
    ITEM_RESULT result;
    EXPECT_EQ(eval(c.key, c.flags, &result), c.expected);
    // A refused command must not have reached the handler at all, so the count may grow only for
    // the cases that succeed.
    EXPECT_EQ(seen.calls, calls + (c.expected == SUCCEED ? 1 : 0));
    if (c.expected == SUCCEED) {
      ASSERT_EQ(seen.params.size(), 1u);
      EXPECT_EQ(seen.params[0], "echo test");
    }
  }
}

TEST_F(Registry, AliasesMatchTheWholeKey) {
  register_alias("ping", "agent.ping");
  ITEM_RESULT result;
  ASSERT_EQ(eval("ping", 0, &result), SUCCEED);
  EXPECT_EQ(result.uint_value, 1u);
  // Only the bare word is an alias; with brackets added it is looked up as a key of its own, and
  // there is none.
  expect_not_supported("ping[]");
}

TEST_F(Registry, FlexibleUserParameter) {
  // The handler does not get the item's own parameters but a single one, the finished command. For
  // my.echo[a], $1 gives a, the missing $2 gives nothing, $$ gives one dollar sign, and $0 gives
  // the whole command as registered, whose own sequences are not replaced again.
  add_row("my.echo", METRIC_FLAG_USERPARAM | P, recording_handler, "echo $1 $2 $$ $0");
  ITEM_RESULT result;
  ASSERT_EQ(eval("my.echo[a]", 0, &result), SUCCEED);
  ASSERT_EQ(seen.params.size(), 1u);
  EXPECT_EQ(seen.params[0], "echo a  $ echo $1 $2 $$ $0");

  // Without brackets the parameters are simply missing.
  ASSERT_EQ(eval("my.echo", 0, &result), SUCCEED);
  EXPECT_EQ(seen.params[0], "echo   $ echo $1 $2 $$ $0");

  // The reason for the refusal goes to the log only, as the result holds just the fixed text;
  // hence the captured stderr.
  testing::internal::CaptureStderr();
  int calls = seen.calls;
  expect_not_supported("my.echo[a;b]");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.calls, calls);
  EXPECT_NE(log.find("item [my.echo[a;b]] error: special characters \"\\, '"), std::string::npos)
      << log;

  item_settings.unsafe_user_parameters = 1;
  ASSERT_EQ(eval("my.echo[a;b]", 0, &result), SUCCEED);
  EXPECT_EQ(seen.params[0], "echo a;b  $ echo $1 $2 $$ $0");
}

TEST_F(Registry, FixedUserParameter) {
  // Without METRIC_FLAG_PARAMS the command is passed on as it is, with $1 left in place, and a key
  // with brackets is refused.
  add_row("my.key", METRIC_FLAG_USERPARAM, recording_handler, "cmd $1");
  ITEM_RESULT result;
  ASSERT_EQ(eval("my.key", 0, &result), SUCCEED);
  ASSERT_EQ(seen.params.size(), 1u);
  EXPECT_EQ(seen.params[0], "cmd $1");
  expect_not_supported("my.key[1]");
}

TEST_F(Registry, RegisteredUserParametersUseTheUserParameterHandler) {
  std::string error;
  ASSERT_EQ(register_user_parameter("my.echo[*]", "echo $1", error), SUCCEED) << error;
  ASSERT_EQ(register_user_parameter("my.key", "echo 1", error), SUCCEED) << error;
  // The two newest rows are the last ones. These references point into the registry's vector, so
  // nothing may be registered while they are in use.
  const METRIC& flexible = metric_list()[metric_list().size() - 2];
  const METRIC& fixed = metric_list().back();
  EXPECT_EQ(flexible.key, "my.echo");
  // The [*] ending is not kept in the key; it survives only as METRIC_FLAG_PARAMS.
  EXPECT_EQ(flexible.flags, METRIC_FLAG_USERPARAM | METRIC_FLAG_PARAMS);
  EXPECT_EQ(flexible.arg, "echo $1");
  EXPECT_EQ(flexible.handler, user_parameter_handler);
  EXPECT_EQ(fixed.key, "my.key");
  EXPECT_EQ(fixed.flags, METRIC_FLAG_USERPARAM);
  EXPECT_EQ(fixed.arg, "echo 1");
}

TEST_F(Registry, RegistrationErrors) {
  const size_t builtin = metric_list().size();
  const struct {
    const char* key;
    const char* error;
  } cases[] = {
      {"my.key[x]", "syntax error"},
      {"my.key[]", "syntax error"},
      {"my key", "syntax error"},
      {"", "syntax error"},
      {"agent.ping", "key \"agent.ping\" already exists"},
      {"system.hostname[*]", "key \"system.hostname\" already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string error;
    EXPECT_EQ(register_user_parameter(c.key, "cmd", error), FAIL);
    EXPECT_EQ(error, c.error);
  }
  METRIC duplicate;
  duplicate.key = "net.tcp.service";
  duplicate.handler = recording_handler;
  std::string error;
  EXPECT_EQ(register_metric(duplicate, error), FAIL);
  EXPECT_EQ(error, "key \"net.tcp.service\" already exists");
  EXPECT_EQ(metric_list().size(), builtin);
}

using RegistryDeathTest = Registry;

// GoogleTest runs suites whose names end in DeathTest before the others, which puts these process
// exits ahead of the test that starts threads.
TEST_F(RegistryDeathTest, BadUserParameterLinesEndTheProcess) {
  // The message is matched as a regular expression, so the dots in my.key.x. stand in for the
  // brackets, which would otherwise form a character class.
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"no.comma", "cannot add user parameter \"no.comma\": not comma-separated"},
      {"my.key[x],cmd", "cannot add user parameter \"my.key.x.,cmd\": syntax error"},
      {"agent.ping,cmd",
       "cannot add user parameter \"agent.ping,cmd\": key \"agent.ping\" already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The valid first line does not save the load. It is registered only in the child process that
    // exits, so every case can use good.one again.
    EXPECT_EXIT(load_user_parameter_lines({"good.one,echo 1", c.line}), testing::ExitedWithCode(1),
                c.message);
  }
}

TEST_F(Registry, UserParameterLinesSplitAtTheFirstComma) {
  const size_t builtin = metric_list().size();
  load_user_parameter_lines({"my.a,echo a,b", "my.b[*],echo $1"});
  const std::vector<METRIC>& rows = metric_list();
  ASSERT_EQ(rows.size(), builtin + 2);
  EXPECT_EQ(rows[rows.size() - 2].key, "my.a");
  EXPECT_EQ(rows[rows.size() - 2].arg, "echo a,b");
  EXPECT_EQ(rows.back().key, "my.b");
}

TEST(SubstituteUserParams, Sequences) {
  // The eight commas in the second key put nine in ninth place, for $9. A dollar sign at the end
  // or before a letter stays as it is. $$1 gives $1, since the second dollar sign is used up by
  // the pair. Quotes around a parameter in the key are dropped but the spaces inside them are
  // kept.
  const struct {
    const char* command;
    const char* key;
    const char* expected;
  } cases[] = {
      {"echo $1 $2 $$ $0", "k[a]", "echo a  $ echo $1 $2 $$ $0"},
      {"$1$1-$9", "k[x,,,,,,,,nine]", "xx-nine"},
      {"cost $", "k[a]", "cost $"},
      {"$x and $", "k", "$x and $"},
      {"$$1", "k[a]", "$1"},
      {"no dollars", "k[a]", "no dollars"},
      {"\"$1\"", "k[\" spaced \"]", "\" spaced \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ITEM_REQUEST request;
    ASSERT_EQ(parse_item_request(c.key, &request), SUCCEED);
    std::string out, error;
    ASSERT_EQ(substitute_user_params(c.command, request, out, error), SUCCEED) << error;
    EXPECT_EQ(out, c.expected);
  }
  ITEM_REQUEST request;
  ASSERT_EQ(parse_item_request("k[ok,a|b]", &request), SUCCEED);
  std::string out, error;
  // Only parameters that the command uses are checked: a|b passes unnoticed until $2 asks for it.
  EXPECT_EQ(substitute_user_params("echo $1", request, out, error), SUCCEED);
  EXPECT_EQ(substitute_user_params("echo $1 $2", request, out, error), FAIL);
  EXPECT_NE(error.find("are not allowed in the parameters"), std::string::npos);
}

TEST_F(Registry, ConcurrentEvaluation) {
  register_alias("ping", "agent.ping");
  // Each thread has its own counter and results, so the registry and the aliases are what the
  // threads share. The keys cover a success, an alias and a failing handler.
  auto worker = [](int* failures) {
    for (int i = 0; i < 500; ++i) {
      ITEM_RESULT result;
      if (evaluate_item("agent.ping", 0, &result) != SUCCEED || result.uint_value != 1) {
        ++*failures;
      }
      if (evaluate_item("ping", 0, &result) != SUCCEED) ++*failures;
      if (evaluate_item("log[logfile]", 0, &result) != NOTSUPPORTED) ++*failures;
    }
  };
  int failures[4] = {};
  std::vector<std::thread> threads;
  for (int& f : failures) threads.emplace_back(worker, &f);
  // The counters are plain ints, so they may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ---- Print and test output ----

std::string strip_cr(std::string text) {
  // Carriage returns are dropped so that the same expected lines hold where a line ends in CR LF.
  std::erase(text, '\r');
  return text;
}

// The key, padded so that the values start in column 46 when it is shorter than 45 characters.
std::string padded(const std::string& key) {
  // The length test also protects the subtraction below: for a 50-character key, 45 - size() would
  // wrap round to a huge unsigned count.
  if (key.empty() || key.size() >= 45) return key;
  return key + std::string(45 - key.size(), ' ');
}

TEST_F(Registry, TestModeLine) {
  // The lengths lie around the padding limit. The 44-character key gets one space of padding plus
  // the value's leading space; those of 45 and 50 characters get only the leading space.
  const struct {
    std::string key;
    std::string values;
  } cases[] = {
      {"agent.ping", " [u|1]"},
      {"agent.version", " [s|2.2.9rc1]"},
      {std::string(10, 'k'), " [m|YVN_NOTSUPPORTED]"},
      {std::string(44, 'k'), " [m|YVN_NOTSUPPORTED]"},
      {std::string(45, 'k'), " [m|YVN_NOTSUPPORTED]"},
      {std::string(50, 'k'), " [m|YVN_NOTSUPPORTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::internal::CaptureStdout();
    print_item_test(c.key);
    std::string out = strip_cr(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out, padded(c.key) + c.values + "\n");
  }
  // The 10-character key: 35 spaces of padding, then the value with its own leading space.
  testing::internal::CaptureStdout();
  print_item_test("kkkkkkkkkk");
  EXPECT_EQ(strip_cr(testing::internal::GetCapturedStdout()),
            "kkkkkkkkkk" + std::string(35, ' ') + " [m|YVN_NOTSUPPORTED]\n");

  // A text value.
  add_row("test.text", 0, recording_handler, nullptr);
  testing::internal::CaptureStdout();
  print_item_test("test.text");
  EXPECT_EQ(strip_cr(testing::internal::GetCapturedStdout()), padded("test.text") + " [t|ran]\n");
}

TEST_F(Registry, PrintModeLines) {
  std::string error;
  ASSERT_EQ(register_user_parameter("my.echo[*]", "echo x$1", error), SUCCEED);
  register_alias("ping", "agent.ping");
  register_alias("version", "agent.version");

  std::vector<std::string> expected;
  for (std::string key : print_mode_keys) {
    // This system's own sample parameters take the place of the Windows ones.
    const std::string name = key.substr(0, key.find('['));
    for (const METRIC_SAMPLE& sample : platform_sample_params()) {
      if (name == sample.key) key = name + "[" + sample.arg + "]";
    }
    expected.push_back(key);
  }
  expected.push_back("my.echo");
  expected.push_back("version");
  expected.push_back("ping");

  testing::internal::CaptureStdout();
  print_all_items();
  std::string out = "\n" + strip_cr(testing::internal::GetCapturedStdout());

  // A text value may span lines (the sample file of vfs.file.contents exists on Windows), so each
  // key is looked for at the start of a line after the previous key.
  size_t at = 0;
  for (const std::string& key : expected) {
    SCOPED_TRACE(key);
    size_t found = out.find("\n" + padded(key) + " [", at);
    ASSERT_NE(found, std::string::npos);
    at = found + 1;
  }
  EXPECT_EQ(out.back(), '\n');
  // Nothing else is registered that print mode could list: beside the keys above only the
  // counters' own row.
  EXPECT_EQ(metric_list().size(), std::size(print_mode_keys) + 2);
  for (const std::string& line :
       {padded("agent.ping") + " [u|1]", padded("log[logfile]") + " [m|YVN_NOTSUPPORTED]",
        padded("my.echo") + " [t|x]", padded("ping") + " [u|1]"}) {
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// ---- system.hostname ----

TEST_F(Registry, SystemHostname) {
  ITEM_RESULT result;
  ASSERT_EQ(eval("system.hostname", 0, &result), SUCCEED);
  ASSERT_EQ(result.value_types, RESULT_STRING);
  std::string netbios = result.string_value;
  EXPECT_FALSE(netbios.empty());
  // An empty parameter counts as netbios, the default. The refused keys further down show that the
  // word is case-sensitive and that a second parameter is not accepted.
  for (const char* key : {"system.hostname[]", "system.hostname[netbios]"}) {
    SCOPED_TRACE(key);
    ASSERT_EQ(eval(key, 0, &result), SUCCEED);
    EXPECT_EQ(result.string_value, netbios);
  }
  // The host form may differ from the NetBIOS name, so it is only required not to be empty.
  ASSERT_EQ(eval("system.hostname[host]", 0, &result), SUCCEED);
  EXPECT_FALSE(result.string_value.empty());
  expect_not_supported("system.hostname[fqdn]");
  expect_not_supported("system.hostname[NETBIOS]");
  expect_not_supported("system.hostname[netbios,x]");
}

}  // namespace
