// The settings the metric handlers and the evaluation read. The agent fills the record from its
// configuration before any worker starts; afterwards it is only read, without locks.
#pragma once

#include <optional>
#include <string>

struct ITEM_SETTINGS {
  int timeout = 3;  // seconds a command or a file item may take
  int enable_remote_commands = 0;
  int log_remote_commands = 0;
  int unsafe_user_parameters = 0;
  std::optional<std::string> hostname;  // agent.hostname
};

extern ITEM_SETTINGS item_settings;
