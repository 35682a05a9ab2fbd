// Key aliases from Alias lines: written by the main thread before any worker starts, read-only
// afterwards (no locking).
#pragma once

#include <string>
#include <vector>

// Longest alias name kept; longer names are cut when stored.
constexpr size_t ALIAS_NAME_MAX = 118;

// Adds an alias in front of the list. A duplicate name logs at LOG_LEVEL_CRITICAL and ends the
// process with exit status -1.
void register_alias(const char* name, const char* value);
// The value of the alias named exactly `key` (parameters included), else `key` itself.
const char* resolve_alias(const char* key);
// Releases every alias.
void free_aliases();
// Registers each "name:value" line (split at the first colon). A line without a colon logs at
// LOG_LEVEL_CRITICAL and ends the process with exit status -1.
void load_alias_lines(const std::vector<std::string>& lines);
// Names of all aliases, newest first.
std::vector<std::string> alias_names();
