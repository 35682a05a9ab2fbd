// Running an item's command into its result (system.run and the user parameters).
#pragma once

#include "yvnsysinfo/sysinfo.h"

// Runs `command` under the configured Timeout (the result is cleared first). SUCCEED with the
// output, without trailing blanks and line ends, as the text value. FAIL with the reason of a
// failed execution as the message (empty when the output limit was reached or reading failed),
// or with nothing set when the command printed only blanks.
int execute_to_result(const char* command, ITEM_RESULT* result);
