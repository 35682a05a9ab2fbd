// Tests of the agent's configuration: ServerActive parsing, host name defaults, the checks of a
// running agent and the PerfCounter lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/perfmon_fake.h"
#include "yelvan_agent/config.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/sysinfo.h"

// One ServerActive value and its outcome. For a failing value, servers is not compared and error
// holds only the part of the message after the common beginning.
struct SERVER_CASE {
  const char* value;
  std::vector<ACTIVE_SERVER> servers;  // expected entries when no error
  const char* error;                   // expected message, or nullptr
};

// A missing port becomes 10051, and ports 0 to 65535 are accepted. Duplicates are found after that
// default is filled in, so "a" and "a:10051" clash, while "a" and "A" are different hosts. Without
// brackets, several colons make an IPv6 address only if the whole text is one: fe80::1:2 is a host
// without a port, but host:1:2 is an error. Brackets must hold an IP address, and an empty element
// yields an empty host.
TEST(ParseActiveServers, ElementsPortsAndErrors) {
  // The failing cases share this beginning; the quoted text that follows names the offending
  // element, not the whole list.
  const std::string invalid = "error parsing a \"ServerActive\" option: address ";
  const SERVER_CASE cases[] = {
      {"10.0.0.1,10.0.0.2:20051,[::1]:10051",
       {{"10.0.0.1", 10051}, {"10.0.0.2", 20051}, {"::1", 10051}},
       nullptr},
      {"10.0.0.1,10.0.0.2:20051,[::1]:10051,::1", {}, "\"::1\" specified more than once"},
      {"host:0", {{"host", 0}}, nullptr},
      {"host:65535", {{"host", 65535}}, nullptr},
      {"fe80::1:2", {{"fe80::1:2", 10051}}, nullptr},
      {"[fe80::1]", {{"fe80::1", 10051}}, nullptr},
      {"my host:1", {{"my host", 1}}, nullptr},
      {"a,,b", {{"a", 10051}, {"", 10051}, {"b", 10051}}, nullptr},
      {"a,A", {{"a", 10051}, {"A", 10051}}, nullptr},
      {"a,b:10051,a:10051", {}, "\"a:10051\" specified more than once"},
      {"host:70000", {}, "\"host:70000\" is invalid"},
      {"host:", {}, "\"host:\" is invalid"},
      {"host:-1", {}, "\"host:-1\" is invalid"},
      {"host:1:2", {}, "\"host:1:2\" is invalid"},
      {"ok,[host]", {}, "\"[host]\" is invalid"},
      {"[::1", {}, "\"[::1\" is invalid"},
      {"[::1]x", {}, "\"[::1]x\" is invalid"},
      {"[::1]:", {}, "\"[::1]:\" is invalid"},
  };
  for (const SERVER_CASE& c : cases) {
    std::vector<ACTIVE_SERVER> servers;
    std::string error;
    const int rc = parse_active_servers(c.value, &servers, &error);
    if (c.error == nullptr) {
      ASSERT_EQ(rc, SUCCEED) << c.value << ": " << error;
      // The sizes must agree before the loop below indexes both lists; a mismatch ends the test
      // here.
      ASSERT_EQ(servers.size(), c.servers.size()) << c.value;
      for (size_t i = 0; i < servers.size(); i++) {
        EXPECT_EQ(servers[i].host, c.servers[i].host) << c.value;
        EXPECT_EQ(servers[i].port, c.servers[i].port) << c.value;
      }
    } else {
      EXPECT_EQ(rc, FAIL) << c.value;
      EXPECT_EQ(error, invalid + c.error) << c.value;
    }
  }
}

namespace {

// A metric that answers with the text set by the test, for HostnameItem.
std::string hostname_answer;
// Stands in for a real host name metric, so the tests control the text that HostnameItem produces,
// including its length.
int metric_test_hostname(const ITEM_REQUEST&, ITEM_RESULT& result) {
  result_set_string(&result, hostname_answer);
  return METRIC_OK;
}

}  // namespace

// The configuration, the metric registry, the aliases and the performance collector are global to
// the process. The fixture gives each test a default configuration and a registry holding just
// test.hostname, and clears these globals again afterwards.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    agent_config = AGENT_CONFIG{};
    // Emptied before registering, so entries left by tests outside this fixture cannot mix with
    // test.hostname.
    free_metric_list();
    std::string error;
    METRIC metric;
    metric.key = "test.hostname";
    metric.handler = metric_test_hostname;
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // metric.
    ASSERT_EQ(register_metric(metric, error), SUCCEED) << error;
  }
  void TearDown() override {
    agent_config = AGENT_CONFIG{};
    free_metric_list();
    free_aliases();
    // This also runs after tests that never started the collector, and a second time after
    // PerfCounterLines, so it has to accept both.
    uninit_perf_collector();
  }
};

// A configured Hostname wins over the item, and an unknown key leaves the name unset. A metric's
// answer is cut to 64 characters, not bytes: 63 letters and two 2-byte characters are 65
// characters in 67 bytes, of which 64 characters in 65 bytes remain.
TEST_F(ConfigTest, HostnameFromHostnameItem) {
  struct CASE {
    std::optional<std::string> hostname;
    std::optional<std::string> item;
    std::string answer;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, "test.hostname", "web01", "web01"},
      {std::nullopt, "test.hostname", std::string(64, 'a'), std::string(64, 'a')},
      {std::nullopt, "test.hostname", std::string(65, 'b'), std::string(64, 'b')},
      // Cut by characters, never inside one.
      {std::nullopt, "test.hostname", std::string(63, 'c') + "\xc3\xa9\xc3\xa9",
       std::string(63, 'c') + "\xc3\xa9"},
      {std::nullopt, "no.such.key", "x", std::nullopt},
      {"given", "test.hostname", "other", "given"},
  };
  for (const CASE& c : cases) {
    // set_config_defaults writes the name into agent_config, so without a fresh one the next case
    // would find Hostname already given.
    agent_config = AGENT_CONFIG{};
    agent_config.hostname = c.hostname;
    agent_config.hostname_item = c.item;
    hostname_answer = c.answer;
    // Captured only to keep log lines out of the test output; the text is dropped.
    testing::internal::CaptureStderr();
    set_config_defaults();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent_config.hostname, c.expected) << c.answer;
  }
}

TEST_F(ConfigTest, HostnameItemDefaultsToSystemHostname) {
  testing::internal::CaptureStderr();
  set_config_defaults();
  testing::internal::GetCapturedStderr();
  // Only the stored key is checked, since the fixture registers no system.hostname metric that
  // could answer with a name.
  EXPECT_EQ(agent_config.hostname_item, std::optional<std::string>("system.hostname"));
}

// Each case makes its change to a configuration that passes, so the message can be traced to that
// change. An overlong Hostname is refused here, whereas a HostnameItem answer of the same length
// is cut.
TEST_F(ConfigTest, ChecksOfARunningAgent) {
  struct CASE {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(AGENT_CONFIG&);
    const char* message;  // nullptr: passes
  } cases[] = {
      {[](AGENT_CONFIG&) {}, nullptr},
      {[](AGENT_CONFIG& c) { c.hostname = "my host"; }, nullptr},
      {[](AGENT_CONFIG& c) { c.hostname.reset(); },
       "\"Hostname\" configuration parameter is not defined"},
      {[](AGENT_CONFIG& c) { c.hostname = "my/host"; },
       "invalid \"Hostname\" configuration parameter: 'my/host'"},
      {[](AGENT_CONFIG& c) { c.hostname = std::string(65, 'h'); },
       "invalid \"Hostname\" configuration parameter: "
       "'hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh'"},
      {[](AGENT_CONFIG& c) {
         // The optional must hold a string before the loop can append to it.
         c.host_metadata.emplace();
         // 255 characters of two bytes each make 510 bytes and still pass, so the limit counts
         // characters; the next case fails with 256 one-byte letters.
         for (int i = 0; i < 255; i++) *c.host_metadata += "\xc3\xa9";
       },
       nullptr},
      {[](AGENT_CONFIG& c) { c.host_metadata = std::string(256, 'm'); },
       "the value of \"HostMetadata\" configuration parameter cannot be longer than 255 "
       "characters"},
      {[](AGENT_CONFIG& c) { c.start_agents = 0; },
       "either active or passive checks must be enabled"},
      {[](AGENT_CONFIG& c) {
         // No passive agents are allowed as long as there is an active server; the case before
         // shows the same setting failing without one.
         c.start_agents = 0;
         c.active_servers.push_back({"a", 10051});
       },
       nullptr},
      {[](AGENT_CONFIG& c) { c.source_ip = "127.0.0.1"; }, nullptr},
      {[](AGENT_CONFIG& c) { c.source_ip = "::1"; }, nullptr},
      {[](AGENT_CONFIG& c) { c.source_ip = ""; },
       "invalid \"SourceIP\" configuration parameter: ''"},
      {[](AGENT_CONFIG& c) { c.source_ip = "localhost"; },
       "invalid \"SourceIP\" configuration parameter: 'localhost'"},
      // The first failing check is the one reported.
      {[](AGENT_CONFIG& c) {
         c.hostname = "a/b";
         c.start_agents = 0;
       },
       "invalid \"Hostname\" configuration parameter: 'a/b'"},
  };
  // The cases hold functions and the message may be null, so the position in the table is what
  // identifies a failing case.
  int index = 0;
  for (const CASE& c : cases) {
    agent_config = AGENT_CONFIG{};
    // Hostname has no default and the check demands one, so the base configuration needs it to
    // pass.
    agent_config.hostname = "web01";
    c.change(agent_config);
    std::string message;
    const int rc = check_agent_config(&message);
    if (c.message == nullptr) {
      EXPECT_EQ(rc, SUCCEED) << "case " << index << ": " << message;
    } else {
      EXPECT_EQ(rc, FAIL) << "case " << index;
      EXPECT_EQ(message, c.message) << "case " << index;
    }
    index++;
  }
}

TEST_F(ConfigTest, PerfCounterLines) {
  SCOPED_FAKE_SOURCE source;
  // Only these three paths exist in the fake, and they are defined before the collector starts and
  // before a line refers to them.
  for (const char* path : {"\\System\\Processor Queue Length",
                           "\\Processor(_Total)\\% Processor Time", "\\System\\Threads"})
    source.define(path, false, {1.0});
  ASSERT_EQ(init_perf_collector(0), SUCCEED);
  // A line is name, counter path, interval, with optional quotes. Intervals from 1 to 900 are
  // accepted: 0 and 901 are refused when the counter is added, as is the text x, while the eight
  // digits of 12345678 already fail as unparsable.
  struct CASE {
    const char* line;
    const char* reason;  // nullptr: registered
  } cases[] = {
      {"queue,\"\\System\\Processor Queue Length\",60", nullptr},
      {"busy,\"\\Processor(_Total)\\% Processor Time\",900", nullptr},
      {"short,\\System\\Threads,1", nullptr},
      {"a,b,c,d", "required parameter missing"},
      {"a", "cannot parse counter path"},
      {"a,\"\\System\\Threads\"", "cannot parse interval"},
      {"a,\"\\System\\Threads\",12345678", "cannot parse interval"},
      {"a,System,60", "invalid counter path"},
      {"a,\"\\System\\Threads\",0", "cannot add counter"},
      {"a,\"\\System\\Threads\",901", "cannot add counter"},
      {"a,\"\\System\\Threads\",x", "cannot add counter"},
      {"\"a,\\System\\Threads,60", "cannot parse key"},
  };
  for (const CASE& c : cases) {
    testing::internal::CaptureStderr();
    const char* reason = add_perf_counter_line(c.line);
    testing::internal::GetCapturedStderr();
    if (c.reason == nullptr) {
      // The message after << is evaluated only when the check fails, so reason is not null when it
      // is printed.
      EXPECT_EQ(reason, nullptr) << c.line << ": " << reason;
    } else {
      EXPECT_STREQ(reason, c.reason) << c.line;
    }
  }

  // Named counters answer under their name through an alias, newest first in the registry.
  EXPECT_STREQ(resolve_alias("queue"), "__UserPerfCounter[queue]");
  const std::list<PERF_COUNTER>& counters = perf_counter_list();
  // Twelve lines were tried and only the three valid ones may leave an entry, so a rejected line
  // must not register anything.
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters.front().name, std::optional<std::string>("short"));
  // The first line added is at the back, and its path is stored without the quotes of the line.
  EXPECT_EQ(counters.back().counterpath, "\\System\\Processor Queue Length");
  EXPECT_EQ(counters.back().interval, 60);
  // The fake source is a local object that goes away before TearDown runs, so the collector is
  // shut down while the source still exists.
  uninit_perf_collector();
}

TEST_F(ConfigTest, PerfCounterLinesWithoutACollector) {
  // A counter registry that cannot open its query leaves the agent running: a line's name answers
  // (as not supported) like the other counter items, and only a bad line still stops the agent.
  SCOPED_FAKE_SOURCE source;
  source.define("\\System\\Threads", false, {1.0});
  source.fail_open(0xC0000BBB);  // PDH_MEMORY_ALLOCATION_FAILURE
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_perf_collector(0), FAIL);
  EXPECT_EQ(add_perf_counter_line("threads,\"\\System\\Threads\",60"), nullptr);
  EXPECT_STREQ(add_perf_counter_line("a,System,60"), "invalid counter path");
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(resolve_alias("threads"), "__UserPerfCounter[threads]");
}

namespace {

// Writes the text, replacing a file of the same name, and returns its path. The stream is a
// temporary that is closed at the end of its statement, so the content is on disk before the
// caller loads it. Binary mode keeps the line ends as given.
std::string write_temp_config(const char* name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

}  // namespace

TEST(LoadAgentConfigDeathTest, ErrorsEndTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  agent_config = AGENT_CONFIG{};
  config_file = write_temp_config("yvnagent_test_empty.conf", "Hostname=web01\n");
  EXPECT_EXIT(load_agent_config(0), testing::ExitedWithCode(1),
              "StartAgents is not 0, parameter Server must be defined");

  config_file =
      write_temp_config("yvnagent_test_active.conf", "Hostname=web01\nServerActive=a:1, a:1\n");
  EXPECT_EXIT(load_agent_config(1), testing::ExitedWithCode(1),
              "address \"a:1\" specified more than once");

  config_file = write_temp_config("yvnagent_test_check.conf", "Server=x\nHostname=a/b\n");
  EXPECT_EXIT(load_agent_config(0), testing::ExitedWithCode(1),
              "ERROR: invalid \"Hostname\" configuration parameter: 'a/b'");
  // Each child wrote the files before its own statement; all of them have ended by now.
  for (const char* name :
       {"yvnagent_test_empty.conf", "yvnagent_test_active.conf", "yvnagent_test_check.conf"})
    std::filesystem::remove(std::filesystem::temp_directory_path() / name);
}

TEST(LoadAgentConfig, TestModeAcceptsAMissingFileAndSkipsTheChecks) {
  agent_config = AGENT_CONFIG{};
  config_file = (std::filesystem::temp_directory_path() / "yvnagent_test_missing.conf").string();
  // A file left from an earlier run would defeat the test, which needs the path to be missing.
  std::remove(config_file.c_str());
  // With no file to read, the host name expected below has to come from a metric, so the tables
  // must be loaded first.
  load_metric_tables();
  testing::internal::CaptureStderr();
  load_agent_config(1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(agent_config.hostname.has_value());
  // With argument 0 a missing Server ends the process, as the death test shows; here it is
  // tolerated.
  EXPECT_FALSE(agent_config.server.has_value());
  free_metric_list();
  agent_config = AGENT_CONFIG{};
}

TEST(LoadAgentConfig, ReadsEveryParameterOfTheTable) {
  agent_config = AGENT_CONFIG{};
  config_file = write_temp_config(
      "yvnagent_test_full.conf",
      "Server=127.0.0.1 , ::1\nServerActive=[::1]:20051 , b\nHostname=web01\n"
      "HostnameItem=agent.ping\nHostMetadata=meta\nHostMetadataItem=agent.version\n"
      "BufferSize=1K\nBufferSend=3600\nBufferFile=/var/tmp/values.buf\nBufferFileSize=1K\n"
      "LogFile=/tmp/x.log\nLogFileSize=0\nTimeout=30\n"
      "ListenPort=32767\nListenIP=127.0.0.1\nSourceIP=127.0.0.1\nDebugLevel=0\n"
      "StartAgents=100\nRefreshActiveChecks=60\nMaxLinesPerSecond=1000\nAllowRoot=1\n"
      "EnableRemoteCommands=1\nLogRemoteCommands=1\nUnsafeUserParameters=1\n"
      "Alias=a:agent.ping\nAlias=b:agent.ping\nUserParameter=u,echo\n"
      "PerfCounter=p,\\System\\Threads,5\n");
  testing::internal::CaptureStderr();
  load_agent_config(0);
  testing::internal::GetCapturedStderr();
  const AGENT_CONFIG& c = agent_config;
  EXPECT_EQ(c.server, std::optional<std::string>("127.0.0.1,::1"));
  ASSERT_EQ(c.active_servers.size(), 2u);
  EXPECT_EQ(c.active_servers[0].host, "::1");
  EXPECT_EQ(c.active_servers[0].port, 20051);
  EXPECT_EQ(c.active_servers[1].host, "b");
  EXPECT_EQ(c.hostname, std::optional<std::string>("web01"));
  EXPECT_EQ(c.hostname_item, std::optional<std::string>("agent.ping"));
  EXPECT_EQ(c.host_metadata, std::optional<std::string>("meta"));
  EXPECT_EQ(c.host_metadata_item, std::optional<std::string>("agent.version"));
  EXPECT_EQ(c.buffer_size, 1024);
  EXPECT_EQ(c.buffer_send, 3600);
  EXPECT_EQ(c.buffer_file, std::optional<std::string>("/var/tmp/values.buf"));
  EXPECT_EQ(c.buffer_file_size, 1024);
  EXPECT_EQ(c.log_file, std::optional<std::string>("/tmp/x.log"));
  EXPECT_EQ(c.log_file_size, 0);
  EXPECT_EQ(c.timeout, 30);
  EXPECT_EQ(c.listen_port, 32767);
  EXPECT_EQ(c.listen_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(c.source_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(c.debug_level, 0);
  EXPECT_EQ(c.start_agents, 100);
  EXPECT_EQ(c.refresh_active_checks, 60);
  EXPECT_EQ(c.max_lines_per_second, 1000);
  EXPECT_EQ(c.allow_root, 1);
  EXPECT_EQ(c.enable_remote_commands, 1);
  EXPECT_EQ(c.log_remote_commands, 1);
  EXPECT_EQ(c.unsafe_user_parameters, 1);
  EXPECT_EQ(c.aliases, (std::vector<std::string>{"a:agent.ping", "b:agent.ping"}));
  EXPECT_EQ(c.user_parameters, std::vector<std::string>{"u,echo"});
  EXPECT_EQ(c.perf_counters, std::vector<std::string>{"p,\\System\\Threads,5"});

  free_config_lists();
  EXPECT_TRUE(c.aliases.empty() && c.user_parameters.empty() && c.perf_counters.empty());
  agent_config = AGENT_CONFIG{};
  std::filesystem::remove(config_file);
}
