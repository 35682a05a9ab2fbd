// The settings the metric handlers and the evaluation read. The agent fills the record from its
// configuration before any worker starts; afterwards it is only read, without locks.
#pragma once

#include <optional>
#include <string>

struct ITEM_SETTINGS {
  int timeout = 3;  // seconds a command, a file item or a network check may take
  int enable_remote_commands = 0;
  int log_remote_commands = 0;
  int unsafe_user_parameters = 0;
  std::optional<std::string> hostname;  // agent.hostname
  // SourceIP: the local address network checks connect from (std::nullopt: the system's choice).
  std::optional<std::string> source_ip;
};

extern ITEM_SETTINGS item_settings;
