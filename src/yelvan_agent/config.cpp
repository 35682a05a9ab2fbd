// The agent's configuration: its parameter table, loading with defaults and checks, the
// ServerActive address list and the PerfCounter lines.
#include "yelvan_agent/config.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/net_addr.h"
#include "yvncommon/str.h"
#include "yvncommon/utf8.h"
#include "yvnconf/cfg.h"
#include "yvnlog/log.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/sysinfo.h"

// Loading fills this shared record from the file named by config_file, derives a missing host name
// by evaluating an item, and turns the ServerActive text into active_servers before the whole is
// checked. The PerfCounter, UserParameter and Alias lines are only collected during the load;
// register_config_lines hands them on afterwards and frees them, so it has to run second. The
// parsing and checking helpers return a result, while the loading functions end the process on a
// fatal one.
AGENT_CONFIG agent_config;
std::string config_file;

// Buffer sizes of the parts of a PerfCounter line; the interval fits 7 characters.
constexpr size_t PERF_COUNTER_KEY_SIZE = 2048;
constexpr size_t PERF_COUNTER_PATH_SIZE = 2048;
constexpr size_t PERF_COUNTER_INTERVAL_SIZE = 8;

namespace {

// The accepted parameters, in the order the configuration documents them. `server_active` is
// only held while the file loads.
std::array<CFG_PARAMETER, 37> agent_config_table(std::optional<std::string>* server_active) {
  AGENT_CONFIG& c = agent_config;
  return {{
      {.name = "Server", .variable = &c.server, .type = CFG_TYPE_STRING_LIST},
      {.name = "ServerActive", .variable = server_active, .type = CFG_TYPE_STRING_LIST},
      {.name = "Hostname", .variable = &c.hostname, .type = CFG_TYPE_STRING},
      {.name = "HostnameItem", .variable = &c.hostname_item, .type = CFG_TYPE_STRING},
      {.name = "HostMetadata", .variable = &c.host_metadata, .type = CFG_TYPE_STRING},
      {.name = "HostMetadataItem", .variable = &c.host_metadata_item, .type = CFG_TYPE_STRING},
      {.name = "BufferSize",
       .variable = &c.buffer_size,
       .type = CFG_TYPE_INT,
       .min = 2,
       .max = 65535},
      {.name = "BufferSend",
       .variable = &c.buffer_send,
       .type = CFG_TYPE_INT,
       .min = 1,
       .max = 3600},
      // The disk buffer: a file per active server, its size limit in megabytes.
      {.name = "BufferFile", .variable = &c.buffer_file, .type = CFG_TYPE_STRING},
      {.name = "BufferFileSize",
       .variable = &c.buffer_file_size,
       .type = CFG_TYPE_INT,
       .min = 1,
       .max = 1024},
      {.name = "LogFile", .variable = &c.log_file, .type = CFG_TYPE_STRING},
      {.name = "LogFileSize",
       .variable = &c.log_file_size,
       .type = CFG_TYPE_INT,
       .min = 0,
       .max = 1024},
      {.name = "Timeout", .variable = &c.timeout, .type = CFG_TYPE_INT, .min = 1, .max = 30},
      {.name = "ListenPort",
       .variable = &c.listen_port,
       .type = CFG_TYPE_INT,
       .min = 1024,
       .max = 32767},
      {.name = "ListenIP", .variable = &c.listen_ip, .type = CFG_TYPE_STRING_LIST},
      {.name = "SourceIP", .variable = &c.source_ip, .type = CFG_TYPE_STRING},
      {.name = "DebugLevel", .variable = &c.debug_level, .type = CFG_TYPE_INT, .min = 0, .max = 4},
      {.name = "StartAgents",
       .variable = &c.start_agents,
       .type = CFG_TYPE_INT,
       .min = 0,
       .max = 100},
      {.name = "RefreshActiveChecks",
       .variable = &c.refresh_active_checks,
       .type = CFG_TYPE_INT,
       .min = 60,
       .max = 3600},
      {.name = "MaxLinesPerSecond",
       .variable = &c.max_lines_per_second,
       .type = CFG_TYPE_INT,
       .min = 1,
       .max = 1000},
      {.name = "AllowRoot", .variable = &c.allow_root, .type = CFG_TYPE_INT, .min = 0, .max = 1},
      {.name = "EnableRemoteCommands",
       .variable = &c.enable_remote_commands,
       .type = CFG_TYPE_INT,
       .min = 0,
       .max = 1},
      {.name = "LogRemoteCommands",
       .variable = &c.log_remote_commands,
       .type = CFG_TYPE_INT,
       .min = 0,
       .max = 1},
      {.name = "UnsafeUserParameters",
       .variable = &c.unsafe_user_parameters,
       .type = CFG_TYPE_INT,
       .min = 0,
       .max = 1},
      {.name = "Alias", .variable = &c.aliases, .type = CFG_TYPE_MULTISTRING},
      {.name = "UserParameter", .variable = &c.user_parameters, .type = CFG_TYPE_MULTISTRING},
      {.name = "PerfCounter", .variable = &c.perf_counters, .type = CFG_TYPE_MULTISTRING},
      {.name = "TLSConnect", .variable = &c.tls.connect, .type = CFG_TYPE_STRING},
      {.name = "TLSAccept", .variable = &c.tls.accept, .type = CFG_TYPE_STRING_LIST},
      {.name = "TLSPSKIdentity", .variable = &c.tls.files.psk_identity, .type = CFG_TYPE_STRING},
      {.name = "TLSPSKFile", .variable = &c.tls.files.psk_file, .type = CFG_TYPE_STRING},
      {.name = "TLSCAFile", .variable = &c.tls.files.ca_file, .type = CFG_TYPE_STRING},
      {.name = "TLSCRLFile", .variable = &c.tls.files.crl_file, .type = CFG_TYPE_STRING},
      {.name = "TLSCertFile", .variable = &c.tls.files.cert_file, .type = CFG_TYPE_STRING},
      {.name = "TLSKeyFile", .variable = &c.tls.files.key_file, .type = CFG_TYPE_STRING},
      {.name = "TLSServerCertIssuer",
       .variable = &c.tls.files.server_cert_issuer,
       .type = CFG_TYPE_STRING},
      {.name = "TLSServerCertSubject",
       .variable = &c.tls.files.server_cert_subject,
       .type = CFG_TYPE_STRING},
  }};
}

}  // namespace

// item_settings holds its own timeout and command switches, so a later change to agent_config
// reaches the items only after another call.
void publish_item_settings() {
  const AGENT_CONFIG& c = agent_config;
  item_settings.timeout = c.timeout;
  item_settings.enable_remote_commands = c.enable_remote_commands;
  item_settings.log_remote_commands = c.log_remote_commands;
  item_settings.unsafe_user_parameters = c.unsafe_user_parameters;
  item_settings.hostname = c.hostname;
  item_settings.source_ip = c.source_ip;
}

void set_config_defaults() {
  AGENT_CONFIG& c = agent_config;
  // A Hostname from the file wins and the item is then not evaluated. If the item yields no text,
  // hostname stays unset, which check_agent_config later refuses.
  if (!c.hostname) {
    if (!c.hostname_item) c.hostname_item = "system.hostname";

    ITEM_RESULT result;
    evaluate_item(*c.hostname_item, EVAL_LOCAL, &result);
    if (const std::string* value = get_result_str(&result, RESULT_STRING)) {
      std::string name = *value;
      // The limit counts characters, not bytes, so the cut position comes from utf8_prefix_bytes;
      // resizing to HOST_HOSTNAME_LEN itself could split a multi-byte character.
      if (utf8_length(name) > HOST_HOSTNAME_LEN) {
        name.resize(utf8_prefix_bytes(name, HOST_HOSTNAME_LEN));
        yvn_log(LOG_LEVEL_WARNING, "hostname truncated to [%s])", name.c_str());
      }
      c.hostname = std::move(name);
    } else {
      yvn_log(LOG_LEVEL_WARNING, "failed to get system hostname from [%s])",
              c.hostname_item->c_str());
    }
    // Runs whether or not the item gave a text; the name kept in the configuration is a separate
    // string and outlives the result.
    free_item_result(&result);
  } else if (c.hostname_item) {
    yvn_log(LOG_LEVEL_WARNING, "both Hostname and HostnameItem defined, using [%s]",
            c.hostname->c_str());
  }

  // This only logs: both values stay set, and build_active_checks_request makes the choice, taking
  // a non-empty HostMetadata before the item.
  if (c.host_metadata && c.host_metadata_item) {
    yvn_log(LOG_LEVEL_WARNING, "both HostMetadata and HostMetadataItem defined, using [%s]",
            c.host_metadata->c_str());
  }
}

std::vector<CONFIG_CHECK_FAILURE> agent_config_failures() {
  const AGENT_CONFIG& c = agent_config;
  std::vector<CONFIG_CHECK_FAILURE> failures;
  if (!c.hostname) {
    failures.push_back({"Hostname", "\"Hostname\" configuration parameter is not defined"});
  } else if (check_hostname(*c.hostname) != SUCCEED) {
    failures.push_back({"Hostname", yvn_format("invalid \"Hostname\" configuration parameter: '%s'",
                                               c.hostname->c_str())});
  }
  if (c.host_metadata && utf8_length(*c.host_metadata) > HOST_METADATA_LEN) {
    failures.push_back(
        {"HostMetadata",
         yvn_format("the value of \"HostMetadata\" configuration parameter cannot be longer "
                    "than %d characters",
                    static_cast<int>(HOST_METADATA_LEN))});
  }
  if (c.active_servers.empty() && c.start_agents == 0) {
    failures.push_back({"StartAgents", "either active or passive checks must be enabled"});
  }
  if (c.source_ip && (c.source_ip->empty() || is_ip(*c.source_ip) != SUCCEED)) {
    failures.push_back({"SourceIP", yvn_format("invalid \"SourceIP\" configuration parameter: '%s'",
                                               c.source_ip->c_str())});
  }
  return failures;
}

int check_agent_config(std::string* message) {
  std::vector<CONFIG_CHECK_FAILURE> failures = agent_config_failures();
  if (failures.empty()) return SUCCEED;
  *message = std::move(failures.front().message);
  return FAIL;
}

namespace {

// One element: "host", "host:port", "[ipv6]", "[ipv6]:port" or a bare IPv6 address.
int parse_active_server(std::string_view element, ACTIVE_SERVER* server) {
  std::string_view host = element;
  std::string_view port;
  bool has_port = false;

  if (element.starts_with('[')) {
    const size_t close = element.find(']');
    if (close == std::string_view::npos) return FAIL;
    // For "[::1]:10052", close is 4, so host becomes "::1" and rest ":10052", which leaves "10052"
    // as the port.
    host = element.substr(1, close - 1);
    const std::string_view rest = element.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return FAIL;
      port = rest.substr(1);
      has_port = true;
    }
    // Brackets are reserved for IPv6: a host name or IPv4 address inside them is refused.
    if (is_ip6(host) != SUCCEED) return FAIL;
  } else if (is_ip6(element) != SUCCEED) {
    // Only an element that is not a bare IPv6 address is split at its first colon; otherwise
    // "fe80::1" would become host "fe80" with port ":1".
    const size_t colon = element.find(':');
    if (colon != std::string_view::npos) {
      host = element.substr(0, colon);
      port = element.substr(colon + 1);
      has_port = true;
    }
  }

  server->host = std::string(host);
  server->port = DEFAULT_ACTIVE_SERVER_PORT;
  // has_port keeps "host:" apart from "host": an empty port text still goes through the number
  // check instead of quietly taking the default port.
  if (has_port &&
      parse_uint_range(port, port.size(), &server->port, sizeof(server->port), 0, 65535) != SUCCEED)
    return FAIL;
  return SUCCEED;
}

}  // namespace

// Appends to the list in the order written. On failure the elements before the bad one stay in the
// list, and the error quotes the element as it was given.
int parse_active_servers(std::string_view value, std::vector<ACTIVE_SERVER>* servers,
                         std::string* error) {
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    // After the last comma find gives npos, and substr cuts the oversized count down to the rest
    // of the text.
    const std::string_view element = value.substr(start, comma - start);
    const std::string text(element);

    ACTIVE_SERVER server;
    if (parse_active_server(element, &server) != SUCCEED) {
      *error = yvn_format("error parsing a \"ServerActive\" option: address \"%s\" is invalid",
                          text.c_str());
      return FAIL;
    }
    // The comparison comes after the default port is filled in, so "host" and "host" with that
    // same port written out are duplicates. Hosts compare as plain text, so names that differ only
    // in case count as different.
    for (const ACTIVE_SERVER& known : *servers) {
      if (known.host == server.host && known.port == server.port) {
        *error = yvn_format(
            "error parsing a \"ServerActive\" option: address \"%s\" specified more than once",
            text.c_str());
        return FAIL;
      }
    }
    servers->push_back(std::move(server));

    if (comma == std::string_view::npos) return SUCCEED;
    start = comma + 1;
  }
}

void load_agent_config(int optional) {
  AGENT_CONFIG& c = agent_config;
  c.aliases.clear();
  c.user_parameters.clear();
  c.perf_counters.clear();

  std::optional<std::string> server_active;
  const auto table = agent_config_table(&server_active);
  std::string error;
  if (load_config_file(config_file.c_str(), table, optional, 1, &error) != SUCCEED) {
    // A LogFile line after the bad one still names where a service's administrator looks: the
    // rest of the file is read past the bad lines only to find it.
    CFG_CHECK ignored;
    check_config_file(config_file.c_str(), table, &ignored);
    if (c.log_file && !c.log_file->empty()) set_early_log_file(*c.log_file);
    yvn_error("%s", error.c_str());
    exit(EXIT_FAILURE);
  }
  if (c.log_file && !c.log_file->empty()) set_early_log_file(*c.log_file);
  // HostnameItem is evaluated with the file's Timeout and command settings.
  publish_item_settings();

  set_config_defaults();
  publish_item_settings();

  if (optional == 0 && !c.server && c.start_agents != 0) {
    yvn_error("StartAgents is not 0, parameter Server must be defined");
    exit(1);
  }

  if (server_active && !server_active->empty()) {
    std::string error;
    if (parse_active_servers(*server_active, &c.active_servers, &error) != SUCCEED) {
      yvn_error("%s", error.c_str());
      exit(1);
    }
  }
  server_active.reset();

  std::string tls_message;
  if (parse_agent_tls_kinds(c.tls, config_file.c_str(), &agent_tls, &tls_message) != SUCCEED) {
    yvn_error("%s", tls_message.c_str());
    exit(1);
  }

  if (optional == 0) {
    std::string message;
    if (check_agent_config(&message) != SUCCEED) {
      yvn_log(LOG_LEVEL_CRITICAL, "%s", message.c_str());
      exit(1);
    }
    // Keys and certificates are read here, once, before any worker exists.
    if (setup_agent_tls(c.tls, config_file.c_str(), &agent_tls, &tls_message) != SUCCEED) {
      yvn_error("%s", tls_message.c_str());
      exit(1);
    }
  }
}

const char* add_perf_counter_line(std::string_view line) {
  // More than three parameters is refused outright; fewer fail at the first missing one.
  if (count_key_params(line) > 3) return "required parameter missing";

  char name[PERF_COUNTER_KEY_SIZE];
  char path[PERF_COUNTER_PATH_SIZE];
  char interval[PERF_COUNTER_INTERVAL_SIZE];
  if (copy_key_param(line, 1, name, sizeof(name)) != 0) return "cannot parse key";
  if (copy_key_param(line, 2, path, sizeof(path)) != 0) return "cannot parse counter path";
  if (copy_key_param(line, 3, interval, sizeof(interval)) != 0) return "cannot parse interval";

  // The configuration file is UTF-8 (the reader refuses anything else), and counter paths are
  // kept in UTF-8 throughout, so the path is taken as written.
  std::string counterpath = path;
  if (check_counter_path(counterpath) != SUCCEED) return "invalid counter path";
  // Without a started collector the line's name answers that the collector is not started, as
  // the other counter items do, and the agent runs.
  if (add_perf_counter(name, counterpath.c_str(), atoi(interval)) == nullptr &&
      perf_collector_started() == SUCCEED)
    return "cannot add counter";
  return nullptr;
}

// The first bad line ends the process, so later lines are not tried.
void load_perf_counter_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (const char* reason = add_perf_counter_line(line)) {
      yvn_log(LOG_LEVEL_CRITICAL, "PerfCounter '%s' FAILED: %s", line.c_str(), reason);
      exit(-1);
    }
  }
}

// The lists are freed last because the three loaders read them. A second call without a new load
// would find them empty and register nothing.
void register_config_lines() {
  load_perf_counter_lines(agent_config.perf_counters);
  load_user_parameter_lines(agent_config.user_parameters);
  load_alias_lines(agent_config.aliases);
  free_config_lists();
}

void free_config_lists() {
  AGENT_CONFIG& c = agent_config;
  // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
  // capacity allocated.
  std::vector<std::string>().swap(c.aliases);
  std::vector<std::string>().swap(c.user_parameters);
  std::vector<std::string>().swap(c.perf_counters);
}

namespace {

// Where the `index`-th line (from 0; -1: the last) that set `name` was read, if one did.
const CFG_ORIGIN* origin_of(const CFG_CHECK& check, std::string_view name, int index = -1) {
  const CFG_ORIGIN* found = nullptr;
  int seen = 0;
  for (const CFG_ORIGIN& origin : check.origins) {
    if (origin.name != name) continue;
    found = &origin;
    if (seen++ == index) return found;
  }
  return index < 0 ? found : nullptr;
}

// The message with the place it belongs to: the line that set the parameter, or the file.
void add_config_problem(CFG_CHECK* check, const CFG_ORIGIN* origin, const std::string& message) {
  if (origin != nullptr) {
    check->problems.push_back({origin->file, origin->line,
                               yvn_format("%s in config file [%s], line %d", message.c_str(),
                                          origin->file.c_str(), origin->line)});
  } else {
    check->problems.push_back(
        {config_file, 0,
         yvn_format("%s in config file [%s]", message.c_str(), config_file.c_str())});
  }
}

// The TLS kinds and the keys and certificates they need, read as a start reads them. A problem
// belongs to the line of the file it names, else to the line of the kind that needs the setting.
void check_tls_settings(CFG_CHECK* check) {
  const AGENT_TLS_CONFIG& config = agent_config.tls;
  AGENT_TLS tls;
  std::string message;
  if (parse_agent_tls_kinds(config, config_file.c_str(), &tls, &message) == SUCCEED &&
      setup_agent_tls(config, config_file.c_str(), &tls, &message) == SUCCEED) {
    return;
  }
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"TLSPSKFile", &config.files.psk_file}, {"TLSCAFile", &config.files.ca_file},
      {"TLSCRLFile", &config.files.crl_file}, {"TLSCertFile", &config.files.cert_file},
      {"TLSKeyFile", &config.files.key_file},
  };
  const CFG_ORIGIN* origin = nullptr;
  for (const auto& [name, value] : files) {
    if (*value && message.find("\"" + **value + "\"") != std::string::npos) {
      origin = origin_of(*check, name);
      break;
    }
  }
  for (const char* name : {"TLSConnect", "TLSAccept", "TLSPSKIdentity"}) {
    if (origin == nullptr && message.find(name) != std::string::npos)
      origin = origin_of(*check, name);
  }
  // The message names the configuration file already: the line goes beside that name.
  const std::string named = yvn_format("config file [%s]", config_file.c_str());
  const size_t at = message.find(named);
  if (origin != nullptr && at != std::string::npos) {
    message.replace(at, named.size(),
                    yvn_format("config file [%s], line %d", origin->file.c_str(), origin->line));
    check->problems.push_back({origin->file, origin->line, std::move(message)});
  } else {
    check->problems.push_back({config_file, 0, std::move(message)});
  }
}

// The lines that run_agent registers: each is tried as it would be, and what it refuses is a
// problem of its line. Counters are added to an unlocked collector that nothing samples.
void check_registered_lines(CFG_CHECK* check) {
  const AGENT_CONFIG& c = agent_config;
  init_perf_collector(0);
  for (size_t i = 0; i < c.perf_counters.size(); i++) {
    if (const char* reason = add_perf_counter_line(c.perf_counters[i])) {
      add_config_problem(
          check, origin_of(*check, "PerfCounter", static_cast<int>(i)),
          yvn_format("PerfCounter '%s' FAILED: %s", c.perf_counters[i].c_str(), reason));
    }
  }
  // Named counters are reached through aliases of their names, which Alias lines may not reuse.
  std::vector<std::string> alias_taken = alias_names();
  uninit_perf_collector();

  std::string error;
  for (size_t i = 0; i < c.user_parameters.size(); i++) {
    const std::string& line = c.user_parameters[i];
    const CFG_ORIGIN* origin = origin_of(*check, "UserParameter", static_cast<int>(i));
    const size_t comma = line.find(',');
    if (comma == std::string::npos) {
      add_config_problem(
          check, origin,
          yvn_format("cannot add user parameter \"%s\": not comma-separated", line.c_str()));
    } else if (register_user_parameter(std::string_view(line).substr(0, comma),
                                       std::string_view(line).substr(comma + 1),
                                       error) != SUCCEED) {
      add_config_problem(
          check, origin,
          yvn_format("cannot add user parameter \"%s\": %s", line.c_str(), error.c_str()));
    }
  }

  for (size_t i = 0; i < c.aliases.size(); i++) {
    const std::string& line = c.aliases[i];
    const CFG_ORIGIN* origin = origin_of(*check, "Alias", static_cast<int>(i));
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      add_config_problem(check, origin,
                         yvn_format("Alias \"%s\" FAILED: not colon-separated", line.c_str()));
      continue;
    }
    const std::string name = line.substr(0, colon);
    const std::string stored = name.substr(0, ALIAS_NAME_MAX);
    if (std::find(alias_taken.begin(), alias_taken.end(), stored) != alias_taken.end()) {
      add_config_problem(check, origin,
                         yvn_format("failed to add Alias \"%s\": duplicate name", name.c_str()));
      continue;
    }
    alias_taken.push_back(stored);
  }
}

// In the order of the files as they were first met and of the lines in each; what concerns a
// file as a whole comes after its lines.
void sort_by_place(std::vector<CFG_PROBLEM>& problems) {
  std::vector<std::string> files;
  for (const CFG_PROBLEM& problem : problems) {
    if (std::find(files.begin(), files.end(), problem.file) == files.end())
      files.push_back(problem.file);
  }
  auto place = [&files](const CFG_PROBLEM& p) {
    const auto rank = std::find(files.begin(), files.end(), p.file) - files.begin();
    return std::pair(rank, p.line == 0 ? INT_MAX : p.line);
  };
  std::stable_sort(
      problems.begin(), problems.end(),
      [&place](const CFG_PROBLEM& a, const CFG_PROBLEM& b) { return place(a) < place(b); });
}

}  // namespace

std::vector<CFG_PROBLEM> check_config_problems() {
  AGENT_CONFIG& c = agent_config;
  c = AGENT_CONFIG{};
  CFG_CHECK check;
  std::optional<std::string> server_active;
  const auto table = agent_config_table(&server_active);
  if (check_config_file(config_file.c_str(), table, &check) != SUCCEED) {
    // Without the file itself there are no values to check.
    for (const CFG_PROBLEM& problem : check.problems) {
      if (problem.line == 0 && problem.file == config_file &&
          problem.message.starts_with("cannot open config file")) {
        return std::move(check.problems);
      }
    }
  }
  publish_item_settings();
  set_config_defaults();
  publish_item_settings();

  if (!c.server && c.start_agents != 0) {
    add_config_problem(&check, origin_of(check, "StartAgents"),
                       "StartAgents is not 0, parameter Server must be defined");
  }
  if (server_active && !server_active->empty()) {
    std::string error;
    if (parse_active_servers(*server_active, &c.active_servers, &error) != SUCCEED) {
      add_config_problem(&check, origin_of(check, "ServerActive"), error);
    }
  }
  for (const CONFIG_CHECK_FAILURE& failure : agent_config_failures()) {
    add_config_problem(&check, origin_of(check, failure.parameter), failure.message);
  }
  if (c.log_file && !c.log_file->empty()) {
    std::string error;
    if (check_log_file(c.log_file->c_str(), &error) != SUCCEED) {
      add_config_problem(&check, origin_of(check, "LogFile"), error);
    }
  }
  check_tls_settings(&check);
  check_registered_lines(&check);
  sort_by_place(check.problems);
  return std::move(check.problems);
}
