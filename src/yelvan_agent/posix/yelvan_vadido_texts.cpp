// The command line's texts on Linux: the agent runs in the foreground under the system's service
// manager, so there are no service functions to offer, and the configuration lives in /etc.
#include "yelvan_agent/yelvan_vadido.h"

namespace {

constexpr const char* help_lines[] = {
    "Options:",
    "",
    "  -c --config <config-file>  Absolute path to the configuration file",
    "  -p --print                 Print known items and exit",
    "  -t --test <item key>       Test specified item and exit",
    "  -T --check-config          Check the configuration file and exit",
    "  -h --help                  Give this help",
    "  -V --version               Display version number",
    "",
    "The agent runs in the foreground; SIGINT or SIGTERM stops it.",
};

constexpr AGENT_TEXTS texts = {
    .title = "Yelvan Agent Linux (foreground)",
    .usage_args = "[-VhpT] [-c <config-file>] [-t <item key>]",
    .help_lines = help_lines,
    .default_config_file = "/etc/yelvan_vadido/yelvan_vadido.conf",
};

}  // namespace

const AGENT_TEXTS& agent_texts() { return texts; }
