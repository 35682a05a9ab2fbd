// The telnet dialogue of the telnet service check: option negotiation with a fixed policy and the
// search for a login prompt. Works on one connection handed in; no state is shared.
#pragma once

#include <cstddef>

#include "yvncomms/net_os.h"

// Data bytes kept from the server; later ones are dropped.
constexpr size_t TELNET_BUFFER_SIZE = 65536;

// SUCCEED when the server on `socket` (a connected socket, switched to non-blocking mode by the
// caller) offers a login prompt: its text ends in ':' apart from trailing blanks while the
// connection stays open. FAIL when the connection fails or closes, or when no prompt has come
// within `timeout_seconds` (0: no bound). Logs only at LOG_LEVEL_DEBUG.
int telnet_test_login(YVN_SOCKET socket, int timeout_seconds);
