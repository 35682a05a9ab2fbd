// Reading the small text files of /proc and /sys whole (their size is reported as 0).
#pragma once

#include <optional>
#include <string>

// The whole content, or std::nullopt when the file cannot be opened or read.
std::optional<std::string> read_proc_text(const std::string& path);
