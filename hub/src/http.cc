/*
 * Performs single GET requests through one reused libcurl easy handle and streams 2xx bodies into
 * a BodySink. get resets the handle, installs header, body and progress callbacks that share a
 * stack-held Transfer, and runs the transfer synchronously. The header callback records each
 * response's status and headers, replacing them when a new status line arrives. The body callback
 * passes only 2xx bytes to the sink and calls begin once before the first write. After the
 * transfer, get sorts the outcome into sink errors, curl errors (flagged transient for
 * connection-type codes) and a Response whose status the caller inspects, since redirects are not
 * followed here.
 */
#include "http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quillbax::hub::detail {
namespace {

// Shared state of one get call; all three callbacks receive a pointer to it, and it lives only for
// that call.
struct Transfer {
  Response response;
  BodySink* sink = nullptr;
  bool begun = false;
  bool stopped = false;      // the sink asked to stop: not an error
  std::optional<std::string> sink_error;
  std::uint64_t received = 0;
};

// Returns the full length on every path, since curl treats a shorter return as an error that
// aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came before it).
    t->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line ending the block, are skipped.
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  t->response.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  long status = t->response.status;
  // Returning n here lets curl read a non-2xx body to the end without storing it.
  if (status < 200 || status > 299) return n;  // error and redirect bodies are dropped
  if (!t->begun) {
    t->begun = true;
    // begin is deferred to the first body byte so the sink sees the complete header set; for an
    // empty body, get calls it after the transfer.
    if (Status s = t->sink->begin(t->response); !s.ok()) {
      t->sink_error = std::move(s).error();
      // Returning 0 makes curl abort with a write error; sink_error carries the real message back
      // to get.
      return 0;
    }
  }
  Result<bool> more = t->sink->write(data, n);
  if (!more.ok()) {
    t->sink_error = std::move(more).error();
    return 0;
  }
  t->received += n;
  if (!*more) {
    // stopped lets get treat the resulting CURLE_WRITE_ERROR as a normal end.
    t->stopped = true;
    return 0;
  }
  return n;
}

// Reports only after the sink has begun, so progress never comes before begin; returning 0 keeps
// the transfer going.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->begun) t->sink->progress(t->received);
  return 0;
}

// Notes the status code of each response (redirects and interim answers
// included); the body callback reads it to tell content from other bodies.
std::size_t on_header_with_status(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 206 Partial Content"
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      // Reads the digits after the first space, e.g. "HTTP/2 404" gives 404; a malformed line
      // leaves status 0, which on_body treats as non-2xx.
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
    }
    t->response.status = status;
  }
  return on_header(data, size, count, user);
}

// Connection, timeout and truncation codes that get marks as worth retrying; every other code is
// final.
bool transient_code(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // call_once runs the init exactly once even with concurrent callers and caches its code, so a
  // failed init is reported on every later call.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Err(fmt::format("libcurl init: {}", curl_easy_strerror(rc)));
  return Ok();
}

Result<Http> Http::create(const ClientOptions& options) {
  QB_TRY(global_init());
  // The endpoint origin is computed once here and compared in get to decide whether the token is
  // sent.
  QB_ASSIGN_OR_RETURN(Origin endpoint, origin_of(options.endpoint));
  CurlPtr curl(curl_easy_init());
  if (!curl) return Err("libcurl: cannot create a transfer handle");
  return Http(options, std::move(endpoint), std::move(curl));
}

Result<Response, HttpError> Http::get(const std::string& url, const std::string& range,
                                      BodySink& sink, std::chrono::seconds time_limit) {
  const std::string shown = without_query(url);
  auto origin = origin_of(url);
  if (!origin.ok()) return Err(HttpError{origin.error(), false});

  CURL* c = curl_.get();
  curl_easy_reset(c);  // keeps the connection cache
  Transfer t;
  t.response.url = url;
  t.sink = &sink;

  SlistPtr headers;
  auto add_header = [&](const std::string& h) {
    // On success the list keeps its head; on failure it is left as it was.
    curl_slist* head = curl_slist_append(headers.get(), h.c_str());
    if (head == nullptr) return false;
    (void)headers.release();
    headers.reset(head);
    return true;
  };
  bool ok = true;
  if (!range.empty()) ok = ok && add_header("Range: " + range);
  // The token goes to the endpoint's own origin only, never to a host a
  // redirect points at (the storage hosts large files live on).
  if (options_->token && *origin == endpoint_) ok = ok && add_header("Authorization: Bearer " + *options_->token);
  if (!ok) return Err(HttpError{"out of memory", false});

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so each hop is a separate get and the token check applies to each
  // URL on its own.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which matters when several threads run transfers.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_->user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_->connect_timeout.count()));
  // Under 1 byte per second for stall_timeout seconds aborts with CURLE_OPERATION_TIMEDOUT, which
  // counts as transient.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_->stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(time_limit.count()));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_with_status);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // The handle keeps pointers to these until the next reset.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // A sink failure takes precedence over the curl code, which would only be the write error it
  // caused.
  if (t.sink_error) return Err(HttpError{*t.sink_error, false});
  if (rc != CURLE_OK && !(t.stopped && rc == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
    return Err(HttpError{fmt::format("{}: {}", shown, printable(detail)), transient_code(rc)});
  }
  long status = t.response.status;
  // An empty 2xx body never triggers on_body, so begin is called here to keep its
  // once-per-response contract.
  if (status >= 200 && status <= 299 && !t.begun) {
    if (Status s = sink.begin(t.response); !s.ok()) return Err(HttpError{s.error(), false});
  }
  // Final progress report, skipped when the sink stopped early.
  if (!t.stopped && status >= 200 && status <= 299) sink.progress(t.received);
  return std::move(t.response);
}


}  // namespace quillbax::hub::detail
