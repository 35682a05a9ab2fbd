// The command line's texts on Windows: the title, the usage, the help with the service functions,
// and the default configuration file.
#include "yelvan_agent/yelvan_vadido.h"

namespace {

constexpr const char* help_tail[] = {
    "Functions:",
    "",
    "  -i --install          Install Yelvan agent as service",
    "  -d --uninstall        Uninstall Yelvan agent from service",
    "  -s --start            Start Yelvan agent service",
    "  -x --stop             Stop Yelvan agent service",
    "  -m --multiple-agents  Service name will include hostname",
};

constexpr AGENT_TEXTS texts = {
    .title = "Yelvan Agent Win32 (service)",
    .usage_args = "[-VhpT] [-idsx] [-m] [-c <config-file>] [-t <item key>]",
    .help_tail = help_tail,
    .default_config_file = "C:\\yelvan_vadido.conf",
};

}  // namespace

const AGENT_TEXTS& agent_texts() { return texts; }
