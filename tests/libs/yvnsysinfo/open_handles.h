// Test helper: how many descriptors (POSIX) or handles (Windows) the process holds open.
#pragma once

int open_handle_count();
