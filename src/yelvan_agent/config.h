// The agent's configuration: its settings record, its parameter table, loading with defaults and
// checks, the ServerActive address list and the PerfCounter lines. Written by the main thread
// only, before any worker exists, and read without locks afterwards. A std::nullopt string is a
// parameter not given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yelvan_agent/agent_tls.h"
#include "yvnconf/cfg.h"

struct ACTIVE_SERVER {
  std::string host;
  uint16_t port = 10051;
};

struct AGENT_CONFIG {
  std::optional<std::string> server;
  std::optional<std::string> hostname;
  std::optional<std::string> hostname_item;
  std::optional<std::string> host_metadata;
  std::optional<std::string> host_metadata_item;
  int buffer_size = 100;
  int buffer_send = 5;
  // The disk buffer of the active checks: none (or empty) keeps values in memory only; else the
  // base name of one file per active server, of at most buffer_file_size megabytes.
  std::optional<std::string> buffer_file;
  int buffer_file_size = 64;
  std::optional<std::string> log_file;
  int log_file_size = 1;
  int timeout = 3;
  int listen_port = 10050;
  std::optional<std::string> listen_ip;
  std::optional<std::string> source_ip;
  int debug_level = 3;
  int start_agents = 3;
  int refresh_active_checks = 120;
  int max_lines_per_second = 100;
  int allow_root = 0;
  int enable_remote_commands = 0;
  int log_remote_commands = 0;
  int unsafe_user_parameters = 0;
  // Raw configuration lines, released once registered.
  std::vector<std::string> aliases;
  std::vector<std::string> user_parameters;
  std::vector<std::string> perf_counters;
  // Parsed ServerActive, in the order written.
  std::vector<ACTIVE_SERVER> active_servers;
  // The TLS parameters; agent_tls holds what they make.
  AGENT_TLS_CONFIG tls;
};

extern AGENT_CONFIG agent_config;

// The configuration file named with -c, or the system's default (agent_texts()).
extern std::string config_file;

constexpr uint16_t DEFAULT_ACTIVE_SERVER_PORT = 10051;
constexpr size_t HOST_HOSTNAME_LEN = 64;
constexpr size_t HOST_METADATA_LEN = 255;

// Reads `config_file` into agent_config. `optional` 1 (print and test modes): a missing file is
// no error and the Server rule and the checks are skipped, and no TLS key or certificate is read.
// Otherwise the TLS contexts are made into agent_tls. Every error ends the process (status 1; the
// message on standard error).
void load_agent_config(int optional);

// Copies what the metric handlers read (Timeout, the command settings, the host name) into their
// settings record. load_agent_config calls it; tests that change agent_config call it again.
void publish_item_settings();

// Fills the host name from HostnameItem when Hostname is not given, and warns about parameters
// given together.
void set_config_defaults();

// One failed check of a running agent: the parameter it is about and the message.
struct CONFIG_CHECK_FAILURE {
  const char* parameter;
  std::string message;
};
// Every failed check of a running agent, in the order the run mode tests them.
std::vector<CONFIG_CHECK_FAILURE> agent_config_failures();
// SUCCEED, or FAIL with the text of the first failed check of a running agent in *message.
int check_agent_config(std::string* message);

// Check mode: reads `config_file` (required) into agent_config and runs every check that the run
// mode makes before and while it starts: the files and includes, the values, the Server rule,
// ServerActive, the checks of a running agent, the log file, and the PerfCounter, UserParameter
// and Alias lines as they would be registered. Returns every problem, each message naming its
// file and, where there is one, its line; none when the agent would start. Writes nothing and
// never ends the process; starts nothing.
std::vector<CFG_PROBLEM> check_config_problems();

// Parses a ServerActive value (already trimmed around its commas) and appends the entries to
// *servers. SUCCEED, or FAIL with the message in *error.
int parse_active_servers(std::string_view value, std::vector<ACTIVE_SERVER>* servers,
                         std::string* error);

// Registers one "name,counter path,interval" line with the counter registry. nullptr on success,
// else the reason of the refusal.
const char* add_perf_counter_line(std::string_view line);
// Registers every PerfCounter line; a bad line logs "PerfCounter '%s' FAILED: %s" at
// LOG_LEVEL_CRITICAL and ends the process with status -1.
void load_perf_counter_lines(const std::vector<std::string>& lines);

// Releases the Alias, UserParameter and PerfCounter lines once they are registered.
void free_config_lists();

// Registers the PerfCounter, UserParameter and Alias lines, in that order, then releases them. A
// bad PerfCounter or UserParameter line ends the process as its loader describes.
void register_config_lines();
