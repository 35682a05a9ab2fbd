// Names of the result codes for debug records.
#include "yvncommon/common.h"

// Maps a result code to a string literal, which the caller must not free. An unlisted value still
// gives a printable text, never null, so the result can go straight to a %s.
const char* result_code_name(int result) {
  switch (result) {
    case SUCCEED:
      return "SUCCEED";
    case FAIL:
      return "FAIL";
    case NOTSUPPORTED:
      return "NOTSUPPORTED";
    case NETWORK_ERROR:
      return "NETWORK_ERROR";
    case TIMEOUT_ERROR:
      return "TIMEOUT_ERROR";
    case AGENT_ERROR:
      return "AGENT_ERROR";
    case GATEWAY_ERROR:
      return "GATEWAY_ERROR";
    case CONFIG_ERROR:
      return "CONFIG_ERROR";
    default:
      return "unknown";
  }
}
