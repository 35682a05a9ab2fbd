// The agent's TLS: the settings of its configuration, their checks at start, and the contexts
// both directions use (made once by the main thread before any worker exists, read-only after).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "yvntls/tls.h"

// The TLS parameters as the configuration file gives them (nullopt: not given): the kinds of
// both directions and the files and names the kinds need.
struct AGENT_TLS_CONFIG {
  std::optional<std::string> connect;
  std::optional<std::string> accept;
  TLS_SETTINGS files;
};

// What the connections use: the kind of the active checks' connections, the kinds the listener
// takes, and the contexts of the kinds other than unencrypted (none while unused).
struct AGENT_TLS {
  int connect = TLS_KIND_UNENCRYPTED;
  int accept = TLS_KIND_UNENCRYPTED;
  std::shared_ptr<const TLS_CONTEXT> client;
  std::shared_ptr<const TLS_CONTEXT> server;
};

extern AGENT_TLS agent_tls;

// Reads TLSConnect and TLSAccept into `tls` (defaults: unencrypted). SUCCEED, or FAIL with the
// message (in the configuration parser's style, naming `config_file`) in *message.
int parse_agent_tls_kinds(const AGENT_TLS_CONFIG& config, const char* config_file, AGENT_TLS* tls,
                          std::string* message);

// Checks that every setting the named kinds need is given, reads the keys and certificates once
// and makes the contexts into `tls`, whose kinds parse_agent_tls_kinds has set. Key files that
// other users may read are warned about (LOG_LEVEL_WARNING). SUCCEED, or FAIL with the message
// in *message; no message holds key material.
int setup_agent_tls(const AGENT_TLS_CONFIG& config, const char* config_file, AGENT_TLS* tls,
                    std::string* message);
