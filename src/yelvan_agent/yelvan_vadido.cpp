// Entry point of the agent: the command line, its texts and the run modes.
#include "yelvan_agent/yelvan_vadido.h"

#include <cstdio>

#include "yelvan_agent/build_info.h"
#include "yelvan_agent/config.h"
#include "yelvan_agent/platform_process.h"
#include "yelvan_agent/service.h"
#include "yvncommon/alias.h"
#include "yvncommon/common.h"
#include "yvncommon/mem.h"
#include "yvncommon/str.h"
#include "yvnexec/execute.h"
#include "yvnlog/log.h"
#include "yvnperfstat/perfstat.h"
#include "yvnsysinfo/sysinfo.h"

// Turns a command line into one run mode and carries that mode out. yelvan_vadido_main prepares
// the process, has parse_commandline fill the globals below, and then branches on run_mode: print
// usage, print or test items, send one command to the service, or enter the service dispatcher.
// Parsing has to come first, because every later step reads those globals. The host-based service
// name also depends on order, since it is built from the loaded configuration.
int run_mode = RUN_MODE_RUN;
std::string test_key;
int multiple_agents = 0;
std::string service_name = YVN_SERVICE_NAME;

// Service and event source names live in 64-byte buffers.
constexpr size_t SERVICE_NAME_MAX = 63;

namespace {

constexpr YVN_OPTION long_options[] = {
    {"config", YVN_REQUIRED_ARGUMENT, 'c'}, {"help", YVN_NO_ARGUMENT, 'h'},
    {"version", YVN_NO_ARGUMENT, 'V'},      {"print", YVN_NO_ARGUMENT, 'p'},
    {"test", YVN_REQUIRED_ARGUMENT, 't'},   {"install", YVN_NO_ARGUMENT, 'i'},
    {"uninstall", YVN_NO_ARGUMENT, 'd'},    {"start", YVN_NO_ARGUMENT, 's'},
    {"stop", YVN_NO_ARGUMENT, 'x'},         {"multiple-agents", YVN_NO_ARGUMENT, 'm'},
    {"check-config", YVN_NO_ARGUMENT, 'T'},
};

// The options every system has; its own lines follow them (agent_texts().help_tail).
constexpr const char* help_options[] = {
    "Options:",
    "",
    "  -c --config <config-file>  Absolute path to the configuration file",
    "  -p --print                 Print known items and exit",
    "  -t --test <item key>       Test specified item and exit",
    "  -T --check-config          Check the configuration file and exit",
    "  -h --help                  Give this help",
    "  -V --version               Display version number",
    "",
};

}  // namespace

// The span points at a constant array with static storage, so callers may keep it for the life of
// the process.
std::span<const YVN_OPTION> agent_long_options() { return long_options; }

namespace {

// The revision is the build's own (see build_info.h).
void print_version_line() {
  printf("%s v%s (revision %s) (%s)\n", agent_texts().title, YVN_VERSION, build_revision(),
         YVN_REVDATE);
}

}  // namespace

void print_usage() {
  printf("usage: %s %s\n", program_name().c_str(), agent_texts().usage_args);
  fflush(stdout);
}

void print_version() {
  print_version_line();
  printf("Compilation time: %s %s\n", build_date(), build_time());
  fflush(stdout);
}

void print_help() {
  print_version_line();
  printf("\n");
  print_usage();
  printf("\n");
  for (const char* line : help_options) printf("%s\n", line);
  for (const char* line : agent_texts().help_tail) printf("%s\n", line);
  fflush(stdout);
}

std::optional<int> parse_commandline(std::vector<std::string> args) {
  YVN_GETOPT_STATE state;
  bool config_given = false;
  // A mistyped command line must not act on a service: after any error a later mode option no
  // longer counts, and the usage line ends the program.
  bool option_error = false;
  int option;
  while ((option = yvn_getopt_long(args, AGENT_SHORT_OPTIONS, long_options, state)) != -1) {
    switch (option) {
      case 'c':
        config_file = state.optarg;
        config_given = true;
        break;
      case 'h':
        print_help();
        return 1;
      case 'V':
        print_version();
        return 1;
      case 'p':
        if (run_mode == RUN_MODE_RUN) run_mode = RUN_MODE_PRINT;
        break;
      case 't':
        if (run_mode == RUN_MODE_RUN) {
          run_mode = RUN_MODE_TEST;
          test_key = state.optarg;
        }
        break;
      case 'T':
        if (run_mode == RUN_MODE_RUN) run_mode = RUN_MODE_CHECK_CONFIG;
        break;
      case 'i':
        run_mode = RUN_MODE_INSTALL;
        break;
      case 'd':
        run_mode = RUN_MODE_UNINSTALL;
        break;
      case 's':
        run_mode = RUN_MODE_START;
        break;
      case 'x':
        run_mode = RUN_MODE_STOP;
        break;
      case 'm':
        multiple_agents = 1;
        break;
      default:
        option_error = true;
        break;
    }
  }
  if (option_error) run_mode = RUN_MODE_USAGE;
  if (!config_given) config_file = agent_texts().default_config_file;
  return std::nullopt;
}

std::string multiple_agents_name(const std::string& hostname) {
  std::string name = yvn_format("%s [%s]", YVN_SERVICE_NAME, hostname.c_str());
  // With the 12-byte name "Yelvan Agent", the space and the two brackets, a host name of up to 48
  // bytes fits in 63. A longer one loses its tail and the closing bracket.
  if (name.size() > SERVICE_NAME_MAX) name.resize(SERVICE_NAME_MAX);
  return name;
}

namespace {

// Print (-p) and test (-t): the configuration file may be missing, nothing is started.
int run_print_or_test() {
  load_agent_config(1);
  init_perf_collector(0);
  register_config_lines();

  if (run_mode == RUN_MODE_TEST)
    print_item_test(test_key);
  else
    print_all_items();

  // The collector, metrics and aliases set up for this run are released only after the items have
  // been printed. The status is 0 whatever the items gave.
  uninit_perf_collector();
  free_metric_list();
  free_aliases();
  return 0;
}

// With -m the service and its event source carry the host name. The run mode applies the same
// naming, so that a service installed with -m (whose command line holds --multiple-agents) logs
// under the event source registered for it.
void apply_multiple_agents_naming() {
  if (multiple_agents == 0) return;
  service_name = multiple_agents_name(agent_config.hostname.value_or(""));
  set_event_source_name(service_name);
}

// As a service the process has no standard error: what goes wrong before the log is open is
// also reported to the event log under the service's name, and to the log file once it is known.
void report_early_errors_as_service() {
  std::optional<std::string> name = service_of_this_process();
  if (!name) return;
  set_event_source_name(*name);
  enable_early_eventlog();
}

int run_service_command(const std::string& executable) {
  load_agent_config(0);
  free_config_lists();
  // Must follow load_agent_config, which supplies the host name, and precede the switch, so that
  // the service call runs with the final name.
  apply_multiple_agents_naming();

  // Starting from FAIL means that a mode without a case here ends with status -1.
  int result = FAIL;
  switch (run_mode) {
    case RUN_MODE_INSTALL:
      result = install_service(executable.c_str(), multiple_agents);
      break;
    case RUN_MODE_UNINSTALL:
      result = uninstall_service();
      break;
    case RUN_MODE_START:
      result = start_service();
      break;
    case RUN_MODE_STOP:
      result = stop_service();
      break;
  }
  free_metric_list();
  return result == SUCCEED ? 0 : -1;
}

}  // namespace

int run_config_check() {
  const std::vector<CFG_PROBLEM> problems = check_config_problems();
  for (const CFG_PROBLEM& problem : problems) yvn_error("%s", problem.message.c_str());
  if (problems.empty()) {
    printf("configuration file [%s] is valid\n", config_file.c_str());
  } else {
    printf("configuration file [%s] has %d problem%s\n", config_file.c_str(),
           static_cast<int>(problems.size()), problems.size() == 1 ? "" : "s");
  }
  fflush(stdout);
  free_metric_list();
  free_aliases();
  return problems.empty() ? 0 : 1;
}

int yelvan_vadido_main(std::vector<std::string> args) {
  prepare_process();
  install_out_of_memory_handler();

  const std::string executable = args.empty() ? std::string("yelvan_vadido") : args[0];
  set_program_name(program_basename(executable));

  if (std::optional<int> status = parse_commandline(args)) return *status;

  resolve_optional_symbols();
  load_metric_tables();

  switch (run_mode) {
    case RUN_MODE_USAGE:
      print_usage();
      free_metric_list();
      return 1;
    case RUN_MODE_PRINT:
    case RUN_MODE_TEST:
      return run_print_or_test();
    case RUN_MODE_CHECK_CONFIG:
      return run_config_check();
    case RUN_MODE_INSTALL:
    case RUN_MODE_UNINSTALL:
    case RUN_MODE_START:
    case RUN_MODE_STOP:
      return run_service_command(executable);
    default:
      report_early_errors_as_service();
      load_agent_config(0);
      apply_multiple_agents_naming();
      run_service_dispatcher();
      return 0;
  }
}
