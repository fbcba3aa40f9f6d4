// A thin layer over libcurl: one GET at a time, redirects left to the
// caller, the access token attached only for the endpoint's origin.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "quillbax/hub/hub.h"

namespace quillbax::hub::detail {

struct HttpError {
  std::string message;
  // Worth another attempt: connection trouble, timeout, truncated transfer,
  // HTTP 429 or 5xx.
  bool transient = false;
};

struct Response {
  std::string url;
  long status = 0;
  // Names lower-cased, values trimmed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the body of a 2xx answer.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first body byte (or at the end for an empty body).
  virtual Status begin(const Response&) { return Ok(); }
  // Answers false to end the transfer early without an error.
  virtual Result<bool> write(const char* data, std::size_t size) = 0;
  // Bytes of this body received so far.
  virtual void progress(std::uint64_t) {}
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Initialises libcurl once per process.
Status global_init();

class Http {
 public:
  static Result<Http> create(const ClientOptions& options);

  // One GET of `url` (no redirect following), with a "Range" header when
  // `range` is not empty. `time_limit` bounds the whole request (0: only
  // the connect and stall timeouts apply).
  Result<Response, HttpError> get(const std::string& url, const std::string& range, BodySink& sink,
                                  std::chrono::seconds time_limit);

 private:
  Http(const ClientOptions& options, Origin endpoint, CurlPtr curl)
      : options_(&options), endpoint_(std::move(endpoint)), curl_(std::move(curl)) {}
  const ClientOptions* options_;
  Origin endpoint_;
  CurlPtr curl_;
};

}  // namespace quillbax::hub::detail
