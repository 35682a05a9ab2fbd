// The command line's texts on Linux: the agent runs in the foreground under the system's service
// manager, so there are no service functions to offer, and the configuration lives in /etc.
#include "yelvan_agent/yelvan_vadido.h"

namespace {

constexpr const char* help_tail[] = {
    "The agent runs in the foreground; SIGINT or SIGTERM stops it.",
};

constexpr AGENT_TEXTS texts = {
    .title = "Yelvan Agent Linux (foreground)",
    .usage_args = "[-VhpT] [-c <config-file>] [-t <item key>]",
    .help_tail = help_tail,
    .default_config_file = "/etc/yelvan_vadido/yelvan_vadido.conf",
};

}  // namespace

const AGENT_TEXTS& agent_texts() { return texts; }
