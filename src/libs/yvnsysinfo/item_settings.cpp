// The settings record of the metric handlers.
#include "yvnsysinfo/item_settings.h"

ITEM_SETTINGS item_settings;
