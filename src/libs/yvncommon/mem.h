// Fatal out-of-memory behaviour for every allocation made through operator new.
#pragma once

#include <cstddef>
#include <cstdint>

// From now on an allocation through operator new (or new[]) that still fails after 10 tries logs
// at LOG_LEVEL_CRITICAL and ends the process with exit status -1 instead of throwing. The nothrow
// forms keep returning nullptr after their tries. Called once by main.
void install_out_of_memory_handler();

// Whether this build replaces the global operator new (sanitizer builds keep their own).
bool replaces_operator_new();

// The record logged on exhaustion, formatted without allocating. Returns its length.
size_t format_out_of_memory(char* buffer, size_t size, const char* file, int line,
                            uint64_t requested);
