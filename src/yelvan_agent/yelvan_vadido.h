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

// Process-wide values of the command line, set once before any other thread exists.
extern int run_mode;
extern std::string test_key;
extern int multiple_agents;

constexpr const char* AGENT_SHORT_OPTIONS = "c:hVpt:idsxm";
std::span<const YVN_OPTION> agent_long_options();

// "usage: <name> [-Vhp] [-idsx] [-m] [-c <config-file>] [-t <item key>]"
void print_usage();
void print_version();
void print_help();

// Parses the arguments (args[0] is the program) into config_file (the default when no -c is
// given), run_mode, test_key and multiple_agents. -h and -V print their text and give the exit
// status 1 to end with at once; otherwise std::nullopt.
std::optional<int> parse_commandline(std::vector<std::string> args);

// Service and event source names from "Yelvan Agent" and the host name, cut to 63 bytes.
std::string multiple_agents_name(const std::string& hostname);

// The whole program; returns the exit status (some paths end the process themselves).
int yelvan_vadido_main(std::vector<std::string> args);
