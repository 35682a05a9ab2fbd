// Texts of the event log readers: UTF-16 from and to the system's calls, and message ends.
#pragma once

#include <string>

// Removes trailing CR, LF and space characters.
void strip_message_end(std::string& message);
