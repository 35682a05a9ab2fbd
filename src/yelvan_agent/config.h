// The agent's configuration: its parameter table, loading with defaults and checks, the
// ServerActive address list and the PerfCounter lines. Written by the main thread only, before
// any worker exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yvncommon/config_values.h"

// The configuration file named with -c, or the default.
extern std::string config_file;
constexpr const char* DEFAULT_CONFIG_FILE = "C:\\yelvan_vadido.conf";

constexpr uint16_t DEFAULT_ACTIVE_SERVER_PORT = 10051;
constexpr size_t HOST_HOSTNAME_LEN = 64;
constexpr size_t HOST_METADATA_LEN = 255;

// Reads `config_file` into agent_config. `optional` 1 (print and test modes): a missing file is
// no error and the Server rule and the checks are skipped. Every error ends the process (status
// 1; the message on standard error).
void load_agent_config(int optional);

// Fills the host name from HostnameItem when Hostname is not given, and warns about parameters
// given together.
void set_config_defaults();

// SUCCEED, or FAIL with the text of the first failed check of a running agent in *message.
int check_agent_config(std::string* message);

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
