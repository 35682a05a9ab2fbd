// The process-wide settings record.
#include "yvncommon/config_values.h"

AGENT_CONFIG agent_config;
