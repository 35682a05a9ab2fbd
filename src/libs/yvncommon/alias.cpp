// Key aliases: a list in registration order, searched and listed newest first. Filled by the
// main thread before workers start, read without locks afterwards.
#include "yvncommon/alias.h"

#include <cstdlib>
#include <string_view>

#include "yvnlog/log.h"

struct ALIAS {
  std::string name;
  std::string value;
};

namespace {

std::vector<ALIAS> aliases;

}  // namespace

void register_alias(const char* name, const char* value) {
  std::string_view stored = name;
  if (stored.size() > ALIAS_NAME_MAX) stored = stored.substr(0, ALIAS_NAME_MAX);
  // Compared as it would be stored, so that no two stored names are ever the same.
  for (const ALIAS& alias : aliases) {
    if (alias.name == stored) {
      yvn_log(LOG_LEVEL_CRITICAL, "failed to add Alias \"%s\": duplicate name", name);
      std::exit(-1);
    }
  }
  aliases.push_back({std::string(stored), value});
  yvn_log(LOG_LEVEL_DEBUG, "Alias added: \"%s\" -> \"%s\"", aliases.back().name.c_str(), value);
}

const char* resolve_alias(const char* key) {
  for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) {
    if (it->name == key) return it->value.c_str();
  }
  return key;
}

void free_aliases() {
  aliases.clear();
  aliases.shrink_to_fit();
}

void load_alias_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      yvn_log(LOG_LEVEL_CRITICAL, "Alias \"%s\" FAILED: not colon-separated", line.c_str());
      std::exit(-1);
    }
    register_alias(line.substr(0, colon).c_str(), line.c_str() + colon + 1);
  }
}

std::vector<std::string> alias_names() {
  std::vector<std::string> names;
  names.reserve(aliases.size());
  for (auto it = aliases.rbegin(); it != aliases.rend(); ++it) names.push_back(it->name);
  return names;
}
