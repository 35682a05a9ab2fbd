// Process-wide settings from the configuration file. Written once by the main thread before any
// worker exists, read without locks afterwards. A std::nullopt string is a parameter not given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
};

extern AGENT_CONFIG agent_config;
