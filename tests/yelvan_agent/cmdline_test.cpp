// Tests of the option parser and of the run modes the command line selects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yelvan_agent/build_info.h"
#include "yelvan_agent/cmdline.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/yelvan_vadido.h"

namespace {

// Runs the parser to the end: "p c=file ?(message) | operands".
std::string trace(std::vector<std::string> args, const char* shortopts,
                  std::span<const YVN_OPTION> longopts) {
  // The parser expects the program name at index 0, as in argv, so the cases list only what the
  // user types after it.
  args.insert(args.begin(), "yelvan_vadido");
  YVN_GETOPT_STATE state;
  // Error texts are taken from state.error below; left on, the parser would also write them to
  // standard error for each bad case.
  state.print_errors = false;
  std::string out;
  int option;
  while ((option = yvn_getopt_long(args, shortopts, longopts, state)) != -1) {
    if (!out.empty()) out += ' ';
    if (option == '?') {
      out += "?(" + state.error + ")";
    } else {
      out += static_cast<char>(option);
      // Of the agent's options only c and t take a value, so optarg is printed for these two
      // alone. An empty value still shows, as "c=".
      if (option == 'c' || option == 't') out += "=" + state.optarg;
    }
  }
  out += " |";
  // The parser has moved the operands behind the options in args itself. For foo -p bar -t k, the
  // vector ends as name, -p, -t, k, foo, bar with optind 4, so this loop prints "foo bar".
  for (size_t i = static_cast<size_t>(state.optind); i < args.size(); i++) out += " " + args[i];
  return out;
}

}  // namespace

struct GETOPT_CASE {
  std::vector<std::string> args;
  const char* expected;
};

// An error does not end the scan: -pqm gives p, the error for q, then m. An option that needs a
// value takes the next argument even if it looks like an option, so -c -p yields "-p" as the file.
// Long names may be shortened while they stay unique: --sta is enough for s, but --st also fits
// --stop and is ambiguous.
TEST(GetoptLong, ShortLongPermutationAndErrors) {
  const GETOPT_CASE cases[] = {
      {{}, " |"},
      {{"-p"}, "p |"},
      {{"-pm"}, "p m |"},
      {{"-cfile", "-p"}, "c=file p |"},
      {{"-c", "file"}, "c=file |"},
      {{"-pc", "file"}, "p c=file |"},
      {{"-c", "-p"}, "c=-p |"},
      {{"-tagent.ping[a b]"}, "t=agent.ping[a b] |"},
      {{"-c"}, "?(yvn_option requires an argument -- c) |"},
      {{"-q"}, "?(illegal yvn_option -- q) |"},
      {{"-pqm"}, "p ?(illegal yvn_option -- q) m |"},
      {{"-:"}, "?(illegal yvn_option -- :) |"},
      {{"--config=x.conf"}, "c=x.conf |"},
      {{"--config", "x.conf"}, "c=x.conf |"},
      {{"--conf=x.conf", "-p"}, "c=x.conf p |"},
      {{"--config="}, "c= |"},
      {{"--sta"}, "s |"},
      {{"--m"}, "m |"},
      {{"--st"}, "?(yvn_option `--st' is ambiguous) |"},
      {{"--st=1"}, "?(yvn_option `--st=1' is ambiguous) |"},
      {{"--=x"}, "?(yvn_option `--=x' is ambiguous) |"},
      {{"--bogus=1"}, "?(unrecognized yvn_option `--bogus=1') |"},
      {{"--print=yes"}, "?(yvn_option `--print' doesn't allow an argument) |"},
      {{"--pr=yes"}, "?(yvn_option `--print' doesn't allow an argument) |"},
      {{"--test"}, "?(yvn_option `--test' requires an argument) |"},
      {{"--te"}, "?(yvn_option `--test' requires an argument) |"},
      {{"foo", "-p", "bar", "-t", "k"}, "p t=k | foo bar"},
      {{"foo", "-c", "file", "bar"}, "c=file | foo bar"},
      {{"-p", "--", "-t", "k"}, "p | -t k"},
      {{"foo", "--", "-p"}, " | foo -p"},
      {{"-", "-m"}, "m | -"},
      {{"-m", "foo", "--stop", "bar"}, "m x | foo bar"},
  };
  for (const GETOPT_CASE& c : cases) {
    std::string joined;
    // The quotes keep empty arguments and arguments with blanks visible in a failure message.
    for (const std::string& a : c.args) joined += "'" + a + "' ";
    EXPECT_EQ(trace(c.args, AGENT_SHORT_OPTIONS, agent_long_options()), c.expected) << joined;
  }
}

TEST(GetoptLong, ExactNameWinsOverLongerNames) {
  // A separate table is needed because here one name is the beginning of another. --stop fits both
  // entries but is the whole name of the first, which must win, while --sto is whole for neither
  // and stays ambiguous.
  const YVN_OPTION options[] = {{"stop", YVN_NO_ARGUMENT, 'x'}, {"stopall", YVN_NO_ARGUMENT, 'a'}};
  EXPECT_EQ(trace({"--stop"}, "", options), "x |");
  EXPECT_EQ(trace({"--stopa"}, "", options), "a |");
  EXPECT_EQ(trace({"--sto"}, "", options), "?(yvn_option `--sto' is ambiguous) |");
}

TEST(GetoptLong, ErrorsAreWrittenToStandardError) {
  std::vector<std::string> args = {"yelvan_vadido", "-q"};
  // The state keeps its defaults, so this also checks that printing errors is on unless the caller
  // turns it off.
  YVN_GETOPT_STATE state;
  testing::internal::CaptureStderr();
  EXPECT_EQ(yvn_getopt_long(args, AGENT_SHORT_OPTIONS, agent_long_options(), state), '?');
  const std::string err = testing::internal::GetCapturedStderr();
  // The search allows a prefix before the message but pins the line end after it.
  EXPECT_NE(err.find("illegal yvn_option -- q\n"), std::string::npos) << err;
  // The return value is only '?', so optopt is where a caller learns which letter was refused.
  EXPECT_EQ(state.optopt, 'q');
}

struct MODE_CASE {
  std::vector<std::string> args;
  int mode;
  std::string config;
  const char* key;
  int multiple;
};

namespace {

// The parser leaves its results in globals, so without this reset a case would start with the
// mode, key or file of the one before.
void reset_command_line() {
  run_mode = RUN_MODE_RUN;
  test_key.clear();
  multiple_agents = 0;
  config_file.clear();
}

}  // namespace

TEST(ParseCommandline, ModesAndValues) {
  const std::string DEFAULT = agent_texts().default_config_file;
  const MODE_CASE cases[] = {
      {{}, RUN_MODE_RUN, DEFAULT, "", 0},
      {{"foo"}, RUN_MODE_RUN, DEFAULT, "", 0},
      {{"-t", "agent.ping", "-p"}, RUN_MODE_TEST, DEFAULT, "agent.ping", 0},
      {{"-p", "-t", "agent.ping"}, RUN_MODE_PRINT, DEFAULT, "", 0},
      {{"-p", "-i"}, RUN_MODE_INSTALL, DEFAULT, "", 0},
      {{"-i", "-p"}, RUN_MODE_INSTALL, DEFAULT, "", 0},
      {{"-x", "-s"}, RUN_MODE_START, DEFAULT, "", 0},
      {{"-d"}, RUN_MODE_UNINSTALL, DEFAULT, "", 0},
      {{"-i", "-q"}, RUN_MODE_USAGE, DEFAULT, "", 0},
      {{"-q", "-p"}, RUN_MODE_USAGE, DEFAULT, "", 0},
      {{"-q", "-x"}, RUN_MODE_USAGE, DEFAULT, "", 0},
      {{"-c", "c.conf", "-z", "-x"}, RUN_MODE_USAGE, "c.conf", "", 0},
      {{"--bogus", "-i", "-m"}, RUN_MODE_USAGE, DEFAULT, "", 1},
      {{"-q", "-t", "agent.ping"}, RUN_MODE_USAGE, DEFAULT, "agent.ping", 0},
      {{"-c", "a.conf", "--config=b.conf"}, RUN_MODE_RUN, "b.conf", "", 0},
      {{"--conf=x.conf", "-p"}, RUN_MODE_PRINT, "x.conf", "", 0},
      {{"-c", ""}, RUN_MODE_RUN, "", "", 0},
      {{"-im"}, RUN_MODE_INSTALL, DEFAULT, "", 1},
      {{"--st"}, RUN_MODE_USAGE, DEFAULT, "", 0},
      {{"-T"}, RUN_MODE_CHECK_CONFIG, DEFAULT, "", 0},
      {{"--check-config", "-c", "x.conf"}, RUN_MODE_CHECK_CONFIG, "x.conf", "", 0},
      {{"--ch"}, RUN_MODE_CHECK_CONFIG, DEFAULT, "", 0},
      {{"-T", "-p"}, RUN_MODE_CHECK_CONFIG, DEFAULT, "", 0},
      {{"-t", "agent.ping", "-T"}, RUN_MODE_TEST, DEFAULT, "agent.ping", 0},
      {{"-T", "-i"}, RUN_MODE_INSTALL, DEFAULT, "", 0},
  };
  for (const MODE_CASE& c : cases) {
    reset_command_line();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "yelvan_vadido");
    testing::internal::CaptureStderr();
    const std::optional<int> status = parse_commandline(args);
    testing::internal::GetCapturedStderr();
    std::string joined;
    for (const std::string& a : c.args) joined += "'" + a + "' ";
    EXPECT_FALSE(status.has_value()) << joined;
    EXPECT_EQ(run_mode, c.mode) << joined;
    EXPECT_EQ(config_file, c.config) << joined;
    EXPECT_EQ(test_key, c.key) << joined;
    EXPECT_EQ(multiple_agents, c.multiple) << joined;
  }
  reset_command_line();
}

TEST(ParseCommandline, HelpAndVersionEndParsingAtOnce) {
  for (const char* option : {"-h", "--help", "-V", "--vers"}) {
    reset_command_line();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<int> status = parse_commandline({"yelvan_vadido", option, "-q"});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, std::optional<int>(1)) << option;
    const std::string version_line = std::string(agent_texts().title) + " v2.2.9rc1 (revision " +
                                     build_revision() + ") (15 December 2014)\n";
    EXPECT_EQ(out.rfind(version_line, 0), 0u) << option;
    // The later invalid option is never looked at.
    EXPECT_EQ(err, "") << option;
  }
  reset_command_line();
}

TEST(MultipleAgentsName, NamedAfterTheHostAndCutTo63Bytes) {
  EXPECT_EQ(multiple_agents_name("web01"), "Yelvan Agent [web01]");
  const std::string long_host(64, 'h');
  const std::string name = multiple_agents_name(long_host);
  EXPECT_EQ(name.size(), 63u);
  // The fixed part "Yelvan Agent [" takes 14 bytes, which leaves 49 of the 63 for the host name;
  // the closing bracket is cut off too.
  EXPECT_EQ(name, "Yelvan Agent [" + std::string(49, 'h'));
}
