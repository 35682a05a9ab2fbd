// The agent's TLS settings: the kinds of both directions, the settings they need, and the
// contexts made from them at start.
#include "yelvan_agent/agent_tls.h"

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvnlog/log.h"

AGENT_TLS agent_tls;

namespace {

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// The first setting a kind needs that is not given, or nullptr.
const char* first_missing(const TLS_SETTINGS& c, int kind) {
  if (TLS_KIND_PSK == kind) {
    if (!given(c.psk_identity)) return "TLSPSKIdentity";
    if (!given(c.psk_file)) return "TLSPSKFile";
  }
  if (TLS_KIND_CERT == kind) {
    if (!given(c.ca_file)) return "TLSCAFile";
    if (!given(c.cert_file)) return "TLSCertFile";
    if (!given(c.key_file)) return "TLSKeyFile";
  }
  return nullptr;
}

// The settings of one direction's kinds, all given (first_missing has said so).
int check_needed(const AGENT_TLS_CONFIG& c, const char* config_file, const char* direction,
                 int kinds, std::string* message) {
  for (int kind : {TLS_KIND_PSK, TLS_KIND_CERT}) {
    if (0 == (kinds & kind)) continue;
    if (const char* missing = first_missing(c.files, kind)) {
      *message = yvn_format("missing mandatory parameter [%s] in config file [%s]: %s names \"%s\"",
                            missing, config_file, direction, tls_kind_name(kind));
      return FAIL;
    }
  }
  return SUCCEED;
}

void warn_if_exposed(const char* parameter, const std::optional<std::string>& path) {
  if (!given(path)) return;
  std::string how;
  if (1 == tls_key_file_exposed(*path, &how)) {
    yvn_log(LOG_LEVEL_WARNING, "%s \"%s\" can be read by other users: %s", parameter, path->c_str(),
            how.c_str());
  }
}

}  // namespace

int parse_agent_tls_kinds(const AGENT_TLS_CONFIG& c, const char* config_file, AGENT_TLS* tls,
                          std::string* message) {
  tls->connect = TLS_KIND_UNENCRYPTED;
  tls->accept = TLS_KIND_UNENCRYPTED;
  if (c.connect) {
    tls->connect = tls_kind_by_name(*c.connect);
    if (0 == tls->connect) {
      *message = yvn_format(
          "wrong value of [TLSConnect] in config file [%s]: \"%s\" is not unencrypted, psk or cert",
          config_file, c.connect->c_str());
      return FAIL;
    }
  }
  if (c.accept) {
    tls->accept = tls_kinds_by_list(*c.accept);
    if (0 == tls->accept) {
      *message = yvn_format(
          "wrong value of [TLSAccept] in config file [%s]: \"%s\" is not a list of unencrypted, "
          "psk and cert",
          config_file, c.accept->c_str());
      return FAIL;
    }
  }
  return SUCCEED;
}

int setup_agent_tls(const AGENT_TLS_CONFIG& c, const char* config_file, AGENT_TLS* tls,
                    std::string* message) {
  const int tls_kinds = TLS_KIND_PSK | TLS_KIND_CERT;
  if (FAIL == check_needed(c, config_file, "TLSConnect", tls->connect & tls_kinds, message) ||
      FAIL == check_needed(c, config_file, "TLSAccept", tls->accept & tls_kinds, message)) {
    return FAIL;
  }
  const TLS_SETTINGS& settings = c.files;
  std::string error;
  if (0 != (tls->connect & tls_kinds)) {
    tls->client = tls_context_create(TLS_ROLE_CLIENT, tls->connect, settings, &error);
  }
  if (error.empty() && 0 != (tls->accept & tls_kinds)) {
    tls->server = tls_context_create(TLS_ROLE_SERVER, tls->accept, settings, &error);
  }
  if (!error.empty()) {
    *message = yvn_format("cannot set up TLS of config file [%s]: %s", config_file, error.c_str());
    tls->client.reset();
    tls->server.reset();
    return FAIL;
  }
  if (0 != ((tls->connect | tls->accept) & TLS_KIND_PSK))
    warn_if_exposed("TLSPSKFile", c.files.psk_file);
  if (0 != ((tls->connect | tls->accept) & TLS_KIND_CERT))
    warn_if_exposed("TLSKeyFile", c.files.key_file);
  return SUCCEED;
}
