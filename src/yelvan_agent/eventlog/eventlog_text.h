// Texts of the event log readers: the end of formatted messages.
#pragma once

#include <string>

// Removes trailing CR, LF and space characters.
void strip_message_end(std::string& message);
