// web.page.get, web.page.perf and web.page.regexp: one plain HTTP GET per evaluation, read to the
// response's end (its length, its last chunk or the server's close), kept up to the item's size
// and bounded as a whole by Timeout.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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
constexpr size_t HTTP_READ_CHUNK = 65536;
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

bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && 0 == strncase_compare(a, b, a.size());
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (' ' == text.front() || '\t' == text.front())) text.remove_prefix(1);
  while (!text.empty() && (' ' == text.back() || '\t' == text.back())) text.remove_suffix(1);
  return text;
}

// Reads the response until it is complete (HTTP_RESPONSE_END) or the server closes, keeping its
// first keep - 1 bytes in *page and passing over the rest. A response still short of its end at
// `deadline` is no page. SUCCEED or FAIL with the reason in *error.
int read_page(TCP_SOCKET& sock, size_t keep, const TCP_DEADLINE& deadline, std::string* page,
              std::string* error) {
  const YVN_SOCKET one[1] = {sock.socket.get()};
  std::vector<char> chunk(HTTP_READ_CHUNK);
  HTTP_RESPONSE_END end;
  TCP_WAITER waiter;
  while (!end.complete()) {
    size_t ready = 0;
    int err = 0;
    if (waiter.wait(one, false, deadline, &ready, &err) < 0) {
      *error = yvn_format("YVN_TCP_READ() failed: %s", net_error_text(err));
      return FAIL;
    }
    long n = net_recv(one[0], chunk.data(), chunk.size());
    if (0 == n) break;
    if (n < 0) {
      err = net_last_error();
      if (net_error_is(err, NET_ERR_WOULD_BLOCK) || net_error_is(err, NET_ERR_INTERRUPTED)) {
        continue;
      }
      *error = yvn_format("YVN_TCP_READ() failed: %s", net_error_text(err));
      return FAIL;
    }
    const size_t taken = end.feed(std::string_view(chunk.data(), static_cast<size_t>(n)));
    page->append(chunk.data(), std::min(taken, keep - 1 - page->size()));
  }
  // The answer is text: a NUL byte ends what callers see.
  size_t nul = page->find('\0');
  if (std::string::npos != nul) page->resize(nul);
  return SUCCEED;
}

// Fetches the page into *page (at most keep - 1 characters), the whole within Timeout. SUCCEED
// or FAIL, logged.
int get_http_page(const WEB_PAGE_PARAMS& params, size_t keep, std::string* page) {
  const int timeout = item_settings.timeout;
  const TCP_DEADLINE deadline = TCP_DEADLINE::after_seconds(timeout);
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
    page->clear();
    yvn_log(LOG_LEVEL_DEBUG, "HTTP get error: %s", error.c_str());
  }
  return rc;
}

}  // namespace

size_t HTTP_RESPONSE_END::feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    switch (state_) {
      case STATE_COMPLETE:
        return used;
      case STATE_UNTIL_CLOSE:
        return bytes.size();
      case STATE_BODY:
      case STATE_CHUNK_DATA: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        left_ -= n;
        used += n;
        if (0 == left_) state_ = STATE_BODY == state_ ? STATE_COMPLETE : STATE_CHUNK_END;
        break;
      }
      default: {
        const size_t lf = rest.find('\n');
        const size_t n = std::string_view::npos == lf ? rest.size() : lf + 1;
        line_.append(rest.substr(0, n));
        used += n;
        const bool field_lines = STATE_HEADER == state_ || STATE_TRAILER == state_;
        if (field_lines) header_bytes_ += n;
        if (field_lines ? header_bytes_ > HTTP_HEADER_MAX : line_.size() > HTTP_CHUNK_LINE_MAX) {
          // Too long to be taken for the framing: only the close can end it.
          std::string().swap(line_);
          state_ = STATE_UNTIL_CLOSE;
          break;
        }
        if (std::string_view::npos == lf) break;
        std::string line;
        line.swap(line_);
        line.pop_back();
        if (!line.empty() && '\r' == line.back()) line.pop_back();
        take_line(line);
        break;
      }
    }
  }
  return used;
}

void HTTP_RESPONSE_END::take_line(std::string_view line) {
  switch (state_) {
    case STATE_HEADER:
      take_header_line(line);
      break;
    case STATE_CHUNK_SIZE:
      take_chunk_size(line);
      break;
    case STATE_CHUNK_END:
      state_ = line.empty() ? STATE_CHUNK_SIZE : STATE_UNTIL_CLOSE;
      break;
    case STATE_TRAILER:
      if (line.empty()) state_ = STATE_COMPLETE;
      break;
    default:
      break;
  }
}

void HTTP_RESPONSE_END::take_header_line(std::string_view line) {
  if (!status_seen_) {
    // Blank lines ahead of the status line are passed over.
    if (line.empty()) return;
    // "HTTP/x.y" and a three-digit status code; anything else has no framing we know.
    const size_t blank = line.find(' ');
    std::string_view code =
        std::string_view::npos == blank ? std::string_view() : line.substr(blank + 1, 3);
    if (!line.starts_with("HTTP/") || 3 != code.size() ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > blank + 4 && ' ' != line[blank + 4])) {
      state_ = STATE_UNTIL_CLOSE;
      return;
    }
    status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    status_seen_ = true;
    return;
  }
  if (line.empty()) {
    end_of_header();
    return;
  }
  const size_t colon = line.find(':');
  // A folded line or one without a name does not change the framing.
  if (' ' == line.front() || '\t' == line.front() || std::string_view::npos == colon) return;
  const std::string_view name = trim_blanks(line.substr(0, colon));
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (ascii_equal(name, "Content-Length")) {
    uint64_t length = 0;
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      length_bad_ = true;
      return;
    }
    for (char c : value) length = length * 10 + static_cast<uint64_t>(c - '0');
    if (length_ && *length_ != length) length_bad_ = true;
    length_ = length;
  } else if (ascii_equal(name, "Transfer-Encoding")) {
    transfer_encoding_ = true;
    const size_t comma = value.rfind(',');
    chunked_ = ascii_equal(
        trim_blanks(std::string_view::npos == comma ? value : value.substr(comma + 1)), "chunked");
  }
}

void HTTP_RESPONSE_END::end_of_header() {
  if (status_ >= 100 && status_ < 200 && 101 != status_) {
    // An interim response: the final one follows with a header block of its own.
    *this = HTTP_RESPONSE_END();
    return;
  }
  header_bytes_ = 0;
  if (101 == status_) {
    state_ = STATE_UNTIL_CLOSE;  // another protocol follows
  } else if (204 == status_ || 304 == status_) {
    state_ = STATE_COMPLETE;
  } else if (transfer_encoding_) {
    // The transfer coding frames the body; a length beside it does not count.
    state_ = chunked_ ? STATE_CHUNK_SIZE : STATE_UNTIL_CLOSE;
  } else if (length_ && !length_bad_) {
    left_ = *length_;
    state_ = 0 == left_ ? STATE_COMPLETE : STATE_BODY;
  } else {
    state_ = STATE_UNTIL_CLOSE;
  }
}

void HTTP_RESPONSE_END::take_chunk_size(std::string_view line) {
  const size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
  // After the size only blanks and chunk extensions (";name=value") may follow; a size beyond 64
  // bits cannot be counted down.
  const std::string_view after = trim_blanks(line.substr(digits));
  if (0 == digits || digits > 16 || (!after.empty() && ';' != after.front())) {
    state_ = STATE_UNTIL_CLOSE;
    return;
  }
  uint64_t size = 0;
  for (char c : line.substr(0, digits)) {
    const int value = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    size = size * 16 + static_cast<uint64_t>(value);
  }
  if (0 == size) {
    state_ = STATE_TRAILER;
  } else {
    left_ = size;
    state_ = STATE_CHUNK_DATA;
  }
}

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
  // The timing needs the whole response read, none of it kept.
  if (SUCCEED == get_http_page(params, 1, &page)) elapsed = time_now() - started;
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
