// The OS version record the host items share, and the owners of the handles they open.
#pragma once

#include <windows.h>

#include "yvnbase/win32/handles.h"
#include "yvnsysinfo/common/software.h"

// The process-wide version record, read from the registry (and GetVersionExW for older systems)
// on first use; nullptr when it cannot be had. The record is published only once complete.
const OS_VERSION* read_os_version();
