// The telnet dialogue: reads the server's output one byte at a time, answers option negotiation,
// skips subnegotiation and collects the data bytes until the text ends in a login prompt. The
// whole dialogue is bounded by the caller's time-out.
#include "yvncomms/telnet.h"

#include <array>
#include <chrono>
#include <climits>
#include <string>

#include "yvncommon/common.h"
#include "yvnlog/log.h"

namespace {

using CLOCK = std::chrono::steady_clock;

constexpr unsigned char SE = 240;
constexpr unsigned char SB = 250;
constexpr unsigned char WILL = 251;
constexpr unsigned char WONT = 252;
constexpr unsigned char DO = 253;
constexpr unsigned char DONT = 254;
constexpr unsigned char IAC = 255;
constexpr unsigned char OPTION_SUPPRESS_GO_AHEAD = 3;

// One wait for the socket to become ready.
constexpr int TELNET_WAIT_MS = 100;

struct TELNET_SESSION {
  YVN_SOCKET socket;
  bool bounded = false;
  CLOCK::time_point deadline;
  // Options in force: the server's side (it WILL) and ours (we WILL). An option that is not in
  // force is never acknowledged again when the peer turns it off, so two peers cannot loop.
  std::array<bool, 256> remote{};
  std::array<bool, 256> local{};
  std::string text;

  bool expired() const { return bounded && CLOCK::now() >= deadline; }
  // The next wait: 100 ms, or what is left of the dialogue when that is less.
  int wait_ms() const {
    if (!bounded) return TELNET_WAIT_MS;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CLOCK::now()).count();
    if (left <= 0) return 0;
    return left < TELNET_WAIT_MS ? static_cast<int>(left) : TELNET_WAIT_MS;
  }
};

void log_socket_error(const char* function, long rc, int error) {
  yvn_log(LOG_LEVEL_DEBUG, "%s() rc:%ld errno:%d error:[%s]", function, rc, error,
          net_error_text(error));
}

// 1 when the socket is ready, 0 when the wait passed, -1 on error.
int telnet_waitsocket(const TELNET_SESSION& session, bool for_write) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "telnet_waitsocket");
  YVN_SOCKET one[1] = {session.socket};
  size_t ready = 0;
  int rc = net_wait(one, for_write, session.wait_ms(), &ready);
  if (rc < 0) {
    int error = net_last_error();
    if (net_error_is(error, NET_ERR_INTERRUPTED)) {
      rc = 0;
    } else {
      log_socket_error("telnet_waitsocket", rc, error);
    }
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%d", "telnet_waitsocket", rc);
  return rc;
}

// One byte: 1, 0 when nothing arrived within one wait, -1 on error or when the server closed.
int telnet_socket_read(TELNET_SESSION& session, unsigned char* byte) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "telnet_socket_read");
  int rc;
  for (;;) {
    long n = net_recv(session.socket, reinterpret_cast<char*>(byte), 1);
    if (n > 0) {
      rc = 1;
      break;
    }
    if (0 == n) {
      rc = -1;
      break;
    }
    int error = net_last_error();
    log_socket_error("telnet_socket_read", n, error);
    if (!net_error_is(error, NET_ERR_WOULD_BLOCK)) {
      rc = -1;
      break;
    }
    if (session.expired()) {
      rc = -1;
      break;
    }
    rc = telnet_waitsocket(session, false);
    if (rc < 1) break;
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%d", "telnet_socket_read", rc);
  return rc;
}

// Sends all bytes: their count, or -1 on error or when the dialogue's time is up.
long telnet_socket_write(TELNET_SESSION& session, const unsigned char* data, size_t size) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "telnet_socket_write");
  size_t sent = 0;
  long rc = 0;
  while (sent < size) {
    long n = net_send(session.socket, reinterpret_cast<const char*>(data) + sent, size - sent);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int error = net_last_error();
    log_socket_error("telnet_socket_write", n, error);
    if (!net_error_is(error, NET_ERR_WOULD_BLOCK) || session.expired()) {
      rc = -1;
      break;
    }
    telnet_waitsocket(session, true);
  }
  if (0 == rc) rc = static_cast<long>(sent);
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%ld", "telnet_socket_write", rc);
  return rc;
}

// The byte after IAC or a command: waits while nothing arrives. 1 or -1.
int read_command_byte(TELNET_SESSION& session, unsigned char* byte) {
  for (;;) {
    int rc = telnet_socket_read(session, byte);
    if (0 != rc) return rc;
    if (session.expired()) return -1;
  }
}

// The reply to a negotiation, or 0 for none. Only SUPPRESS-GO-AHEAD is agreed to; everything
// else is refused. A request to enter a state already in force, and a WONT or DONT for an option
// not in force, are not answered (RFC 854).
unsigned char negotiation_reply(TELNET_SESSION& session, unsigned char command,
                                unsigned char option) {
  const bool agreed = OPTION_SUPPRESS_GO_AHEAD == option;
  switch (command) {
    case WILL:
      if (!agreed) return DONT;
      if (session.remote[option]) return 0;
      session.remote[option] = true;
      return DO;
    case WONT:
      if (!session.remote[option]) return 0;
      session.remote[option] = false;
      return DONT;
    case DO:
      if (!agreed) return WONT;
      if (session.local[option]) return 0;
      session.local[option] = true;
      return WILL;
    default:  // DONT
      if (!session.local[option]) return 0;
      session.local[option] = false;
      return WONT;
  }
}

void store(TELNET_SESSION& session, unsigned char byte) {
  if (session.text.size() < TELNET_BUFFER_SIZE) session.text.push_back(static_cast<char>(byte));
}

// Skips a subnegotiation up to IAC SE. 0, or -1 when the connection ends first.
int skip_subnegotiation(TELNET_SESSION& session) {
  unsigned char byte;
  for (;;) {
    if (read_command_byte(session, &byte) < 0) return -1;
    if (IAC != byte) continue;
    if (read_command_byte(session, &byte) < 0) return -1;
    if (SE == byte) return 0;
    // IAC IAC is a data byte of the subnegotiation; anything else after IAC is skipped too.
  }
}

// Processes what the server sends until nothing more arrives within one wait (0), or the
// connection fails, closes or the dialogue's time is up (-1).
int telnet_read(TELNET_SESSION& session) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "telnet_read");
  unsigned char c1, c2, c3;
  int rc;
  while (1 == (rc = telnet_socket_read(session, &c1))) {
    yvn_log(LOG_LEVEL_DEBUG, "%s() c1:[%x=%c]", "telnet_read", c1,
            (c1 >= 0x20 && c1 < 0x7f) ? c1 : ' ');
    if (session.expired()) {
      rc = -1;
      break;
    }
    if (IAC != c1) {
      store(session, c1);
      continue;
    }
    if (read_command_byte(session, &c2) < 0) {
      rc = -1;
      break;
    }
    yvn_log(LOG_LEVEL_DEBUG, "%s() c2:%x", "telnet_read", c2);
    if (IAC == c2) {
      store(session, IAC);
    } else if (SB == c2) {
      if (skip_subnegotiation(session) < 0) {
        rc = -1;
        break;
      }
    } else if (c2 >= WILL) {
      if (read_command_byte(session, &c3) < 0) {
        rc = -1;
        break;
      }
      yvn_log(LOG_LEVEL_DEBUG, "%s() c3:%x", "telnet_read", c3);
      unsigned char reply = negotiation_reply(session, c2, c3);
      if (0 != reply) {
        const unsigned char answer[3] = {IAC, reply, c3};
        if (telnet_socket_write(session, answer, sizeof answer) < 0) {
          rc = -1;
          break;
        }
      }
    }
    // Other commands carry no option and are ignored.
  }
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%d", "telnet_read", rc);
  return rc;
}

bool ends_in_prompt(const std::string& text) {
  size_t end = text.find_last_not_of(' ');
  return std::string::npos != end && ':' == text[end];
}

// The collected text with its line ends made LF, for the log.
std::string normalised_for_log(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\x01';
    if ('\r' == c) {
      if ('\0' == next) {
        i++;
        continue;
      }
      if ('\n' == next) i++;
      out.push_back('\n');
    } else if ('\n' == c) {
      if ('\r' == next) i++;
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int telnet_test_login(YVN_SOCKET socket, int timeout_seconds) {
  yvn_log(LOG_LEVEL_DEBUG, "In %s()", "telnet_test_login");
  TELNET_SESSION session;
  session.socket = socket;
  if (timeout_seconds > 0) {
    session.bounded = true;
    session.deadline = CLOCK::now() + std::chrono::seconds(timeout_seconds);
  }
  session.text.reserve(1024);
  int rc;
  while (-1 != (rc = telnet_read(session))) {
    if (ends_in_prompt(session.text)) break;
    if (session.expired()) {
      rc = -1;
      break;
    }
  }
  std::string shown = normalised_for_log(session.text);
  yvn_log(LOG_LEVEL_DEBUG, "%s() login prompt:'%.*s'", "telnet_test_login",
          static_cast<int>(shown.size()), shown.c_str());
  int result = -1 == rc ? FAIL : SUCCEED;
  yvn_log(LOG_LEVEL_DEBUG, "End of %s():%s", "telnet_test_login", result_code_name(result));
  return result;
}
