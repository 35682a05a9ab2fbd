// Opening files for reading without getting in a writer's way (Windows only).
#pragma once

#include <string>

// Opens the file read-only with sharing for read, write and delete, so that the application
// that writes it can still rename, truncate or delete it while it is open, and returns a C
// descriptor (not inherited by child processes) with the text or binary mode of `flags`. -1 with
// errno set on failure.
int open_shared_read(const std::wstring& path, int flags);
