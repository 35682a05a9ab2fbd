// Syntax checks for IP addresses and host names (no name resolution).
#pragma once

#include <string_view>

// SUCCEED for four groups of 1 to 3 digits separated by dots (group values are not limited).
int is_ip4(std::string_view text);
// SUCCEED for hex digits and 2 to 7 colons with groups of at most 4 digits and at most one "::".
// Zones ("%1") and dotted IPv4 tails are refused.
int is_ip6(std::string_view text);
// is_ip4, else is_ip6.
int is_ip(std::string_view text);
// ASCII letters, digits, space, '-', '.', '_'.
bool is_hostname_char(char c);
// SUCCEED when 1 to 64 characters long and every character passes is_hostname_char.
int check_hostname(std::string_view text);
