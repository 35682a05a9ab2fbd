// web.page.get, web.page.perf and web.page.regexp: one plain HTTP GET per evaluation, read until
// the server closes, kept up to the item's size and bounded as a whole by Timeout.
#include <algorithm>
#include <string>
#include <string_view>

#include "yvncommon/common.h"
#include "yvncommon/str.h"
#include "yvncommon/time.h"
#include "yvncomms/comms.h"
#include "yvnlog/log.h"
#include "yvnregexp/yvnregexp.h"
#include "yvnsysinfo/common/net.h"
#include "yvnsysinfo/item_settings.h"
#include "yvnsysinfo/metric_tables.h"

namespace {

constexpr size_t HTTP_PATH_MAX = 2047;
constexpr uint16_t HTTP_DEFAULT_PORT = 80;
constexpr size_t WEB_PAGE_GET_SIZE = 65536;
constexpr size_t WEB_PAGE_REGEXP_SIZE = 1048576;
constexpr size_t HTTP_READ_CHUNK = 16384;
// The fifth parameter of web.page.regexp when empty.
constexpr uint64_t REGEXP_NUMBER_MAX = 2147483646;

// Filled by web_page_params and then only read by get_http_page: host and port serve the
// connection, and request is the finished text to send.
struct WEB_PAGE_PARAMS {
  std::string host;
  uint16_t port = HTTP_DEFAULT_PORT;
  std::string request;
};

// Checks the first three parameters (host, path, port) for all three items; max_params differs
// because web.page.regexp takes six. When this returns false, *out may be half filled and must not
// be used.
bool web_page_params(const ITEM_REQUEST& request, int max_params, WEB_PAGE_PARAMS* out) {
  if (request_param_count(request) > max_params) return false;
  out->host = std::string(request_param_or_empty(request, 0));
  if (out->host.empty()) return false;
  // A longer path is cut here instead of refused. build_http_request still refuses it when path,
  // host and fixed text together exceed its own limit.
  std::string_view path = request_param_or_empty(request, 1).substr(0, HTTP_PATH_MAX);
  if (!port_param(request_param_or_empty(request, 2), HTTP_DEFAULT_PORT, &out->port)) return false;
  std::optional<std::string> text = build_http_request(out->host, path);
  if (!text) return false;
  out->request = std::move(*text);
  return true;
}

// Reads until the server closes, `keep` - 1 bytes have come or Timeout has passed since
// `started_at`. A page cut by the time-out after data arrived is what arrived. SUCCEED or FAIL
// with the reason in *error.
int read_page(TCP_SOCKET& sock, size_t keep, double deadline, std::string* page,
              std::string* error) {
  YVN_SOCKET s = sock.socket.get();
  YVN_SOCKET one[1] = {s};
  char chunk[HTTP_READ_CHUNK];
  // One character of keep stays unused, so 65536 lets at most 65535 bytes in. The loop also needs
  // page to start empty, since its size is the count of bytes read.
  while (page->size() < keep - 1) {
    double left = deadline - time_now();
    if (left <= 0) {
      // Data that came before the deadline counts as a page; only a server that sent nothing by
      // then gives the time-out error.
      if (!page->empty()) return SUCCEED;
      *error = yvn_format("YVN_TCP_READ() failed: %s",
                          net_error_text(net_error_code(NET_ERR_TIMED_OUT)));
      return FAIL;
    }
    size_t ready = 0;
    // The added 1 makes up for the cast cutting fractions: 0.0004 s left would become 0 ms and
    // spin without waiting, but becomes 1 ms, and 2.5 s becomes 2501 ms.
    int rc = net_wait(one, false, static_cast<int>(left * 1000) + 1, &ready);
    // Nothing is ready yet; going round again lets the deadline test at the top decide whether to
    // stop.
    if (0 == rc) continue;
    if (rc < 0) {
      int err = net_last_error();
      if (net_error_is(err, NET_ERR_INTERRUPTED)) continue;
      *error = yvn_format("YVN_TCP_READ() failed: %s", net_error_text(err));
      return FAIL;
    }
    // The length is the smaller of the chunk and the room left, so a page never grows past keep -
    // 1: with 65000 bytes held and keep at 65536, at most 535 more are asked for.
    long n = net_recv(s, chunk, std::min(sizeof chunk, keep - 1 - page->size()));
    // The server closed the connection, which is the normal end. An answer without one byte is
    // still SUCCEED, with an empty page.
    if (0 == n) break;
    if (n < 0) {
      int err = net_last_error();
      if (net_error_is(err, NET_ERR_WOULD_BLOCK) || net_error_is(err, NET_ERR_INTERRUPTED)) {
        continue;
      }
      *error = yvn_format("YVN_TCP_READ() failed: %s", net_error_text(err));
      return FAIL;
    }
    page->append(chunk, static_cast<size_t>(n));
  }
  // The answer is text: a NUL byte ends what callers see.
  size_t nul = page->find('\0');
  if (std::string::npos != nul) page->resize(nul);
  return SUCCEED;
}

// Fetches the page into *page (at most keep - 1 characters). SUCCEED or FAIL, logged.
int get_http_page(const WEB_PAGE_PARAMS& params, size_t keep, std::string* page) {
  const int timeout = item_settings.timeout;
  // The deadline is set before connecting, so a slow connection leaves less time for reading: with
  // a time-out of 3 and 1 second spent connecting, about 2 seconds remain.
  const double deadline = time_now() + timeout;
  TCP_SOCKET sock;
  std::string error;
  int rc = yvn_tcp_connect(sock, item_settings.source_ip, params.host, params.port, timeout);
  if (SUCCEED == rc) rc = yvn_tcp_send(sock, params.request, 0, 0);
  if (SUCCEED != rc) {
    error = yvn_tcp_last_error();
  } else {
    rc = read_page(sock, keep, deadline, page, &error);
  }
  yvn_tcp_close(sock);
  if (SUCCEED != rc) {
    // A read error in the middle of a page can leave data behind; clearing it means callers see
    // either an accepted page or an empty one.
    page->clear();
    yvn_log(LOG_LEVEL_DEBUG, "HTTP get error: %s", error.c_str());
  }
  return rc;
}

}  // namespace

// The text holds the status line and headers as well as the body, since nothing parses the answer.
// A failed fetch gives an empty text and METRIC_OK; METRIC_FAIL is for bad parameters alone.
int metric_web_page_get(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  WEB_PAGE_PARAMS params;
  if (!web_page_params(request, 3, &params)) return METRIC_FAIL;
  std::string page;
  if (SUCCEED == get_http_page(params, WEB_PAGE_GET_SIZE, &page)) rtrim_chars(page, "\r\n");
  result_set_text(&result, std::move(page));
  return METRIC_OK;
}

int metric_web_page_perf(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  WEB_PAGE_PARAMS params;
  if (!web_page_params(request, 3, &params)) return METRIC_FAIL;
  std::string page;
  const double started = time_now();
  double elapsed = 0.0;
  // Elapsed stays 0.0 on failure, so 0 means the page was not fetched. The time covers connecting,
  // sending and reading up to the size limit.
  if (SUCCEED == get_http_page(params, WEB_PAGE_GET_SIZE, &page)) elapsed = time_now() - started;
  result_set_float(&result, elapsed);
  return METRIC_OK;
}

int metric_web_page_regexp(const ITEM_REQUEST& request, ITEM_RESULT& result) {
  WEB_PAGE_PARAMS params;
  if (!web_page_params(request, 6, &params)) return METRIC_FAIL;
  const char* regexp = request_param(request, 3);
  if (nullptr == regexp) return METRIC_FAIL;
  std::string_view number = request_param_or_empty(request, 4);
  if (!number.empty() &&
      SUCCEED != parse_uint_range(number, number.size(), nullptr, 0, 0, REGEXP_NUMBER_MAX)) {
    return METRIC_FAIL;
  }
  std::string output(request_param_or_empty(request, 5));
  // The default is two characters, a backslash and a zero, not a NUL byte.
  if (output.empty()) output = "\\0";

  std::string page, value;
  if (SUCCEED == get_http_page(params, WEB_PAGE_REGEXP_SIZE, &page)) {
    size_t pos = 0;
    // The pattern is tried line by line and the first match wins. With "ab\r\ncd" the lines are
    // "ab" (pos 0, LF at 3) and "cd" (pos 4). The <= lets an empty page, or the empty rest after a
    // final LF, be tried once as an empty line.
    while (pos <= page.size()) {
      size_t lf = page.find('\n', pos);
      size_t end = std::string::npos == lf ? page.size() : lf;
      std::string line = page.substr(pos, end - pos);
      // CR is dropped only as part of a CR LF pair; on a last line without LF it stays in the
      // text.
      if (std::string::npos != lf && !line.empty() && '\r' == line.back()) line.pop_back();
      if (std::optional<std::string> found = regexp_extract(line.c_str(), regexp, output.c_str())) {
        value = std::move(*found);
        break;
      }
      if (std::string::npos == lf) break;
      pos = lf + 1;
    }
  }
  // No match and a failed fetch look the same to the caller: an empty string with METRIC_OK.
  result_set_string(&result, std::move(value));
  return METRIC_OK;
}
