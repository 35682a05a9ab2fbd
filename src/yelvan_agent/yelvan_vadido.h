// Entry point of the agent: the command line, its texts and the run modes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "yelvan_agent/cmdline.h"

// Run modes, as the command line selects them.
constexpr int RUN_MODE_RUN = 0;
constexpr int RUN_MODE_PRINT = 1;
constexpr int RUN_MODE_TEST = 2;
constexpr int RUN_MODE_USAGE = 3;
constexpr int RUN_MODE_INSTALL = 4;
constexpr int RUN_MODE_UNINSTALL = 5;
constexpr int RUN_MODE_START = 6;
constexpr int RUN_MODE_STOP = 7;
constexpr int RUN_MODE_CHECK_CONFIG = 8;

// Process-wide values of the command line, set once before any other thread exists.
extern int run_mode;
extern std::string test_key;
extern int multiple_agents;

constexpr const char* AGENT_SHORT_OPTIONS = "c:hVpt:Tidsxm";
std::span<const YVN_OPTION> agent_long_options();

// The texts that differ between the systems, from win32/ and posix/: the title of the version
// line, the options of the usage line, the lines that end the help text after the options, and
// the configuration file read without -c.
struct AGENT_TEXTS {
  const char* title;
  const char* usage_args;
  std::span<const char* const> help_tail;
  const char* default_config_file;
};
const AGENT_TEXTS& agent_texts();

// "usage: <name> <options>" with the system's options.
void print_usage();
void print_version();
void print_help();

// Parses the arguments (args[0] is the program) into config_file (the default when no -c is
// given), run_mode, test_key and multiple_agents. -h and -V print their text and give the exit
// status 1 to end with at once; otherwise std::nullopt.
std::optional<int> parse_commandline(std::vector<std::string> args);

// Service and event source names from "Yelvan Agent" and the host name, cut to 63 bytes.
std::string multiple_agents_name(const std::string& hostname);

// Check mode (-T): reads the configuration file as the run mode does, writes every problem on
// standard error and a verdict on standard output. Returns 0 when the agent would start with
// it, else 1.
int run_config_check();

// The whole program; returns the exit status (some paths end the process themselves).
int yelvan_vadido_main(std::vector<std::string> args);
