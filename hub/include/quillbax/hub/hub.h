// Client for a Hugging Face Hub-style model hub.
//
// It keeps the hub's own local cache layout, so a cache written by the hub's
// Python client is read by this one and the other way round:
//
//   <cache>/models--<owner>--<name>/refs/<revision>       commit id, no newline
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<file>
//                                    -> ../../blobs/<tag>  (relative symlink)
//   <cache>/models--<owner>--<name>/blobs/<tag>            file content
//   <cache>/models--<owner>--<name>/blobs/<tag>.part       download in progress
//   <cache>/models--<owner>--<name>/blobs/<tag>.lock       held (flock) while
//                                                          that blob downloads
//
// A file look-up answers from the cache when it can and otherwise asks the
// hub ("{endpoint}/{repo}/resolve/{revision}/{file}"), downloads the blob
// (resuming a partial one) and links it into the snapshot of the commit the
// revision resolved to.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillbax/result.h"

namespace quillbax::hub {

inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

// How often and how patiently a request is repeated after a transient
// failure (connection refused or reset, timeout, stalled or truncated
// transfer, HTTP 429 or 5xx). Anything else fails at once. The delay before
// attempt n+1 is first_delay * 2^(n-1), capped at max_delay; a download
// that was cut off resumes from the bytes already on disk.
struct RetryPolicy {
  int max_attempts = 4;
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{4000};
};

struct ClientOptions {
  std::string endpoint{kDefaultEndpoint};
  // Sent as "Authorization: Bearer ..." to the endpoint's own origin only.
  std::optional<std::string> token;
  // No network access at all: only what the cache holds can be answered.
  bool offline = false;
  std::string user_agent;
  std::filesystem::path cache_dir;
  std::chrono::seconds connect_timeout{10};
  // A transfer that moves no byte for this long is abandoned (and retried).
  std::chrono::seconds stall_timeout{30};
  RetryPolicy retry;
  // Draw a progress bar on standard error while a file downloads.
  bool progress = false;
};

// The options the hub's own clients would use in this environment:
//   HF_ENDPOINT      endpoint (default https://huggingface.co)
//   HF_HUB_OFFLINE   1/true/yes/on: no network access
//   HF_TOKEN         access token; else the file "token" in the hub's
//                    configuration directory ($HF_HOME, else
//                    ~/.cache/huggingface), trimmed
//   HF_HUB_CACHE     cache directory (else $HF_HOME/hub, else
//                    ~/.cache/huggingface/hub)
// The progress bar is on when standard error is a terminal.
Result<ClientOptions> options_from_environment();

class Repo;

class Client {
 public:
  // A client with the environment's settings (options_from_environment).
  static Result<Client> create();
  // A client with the given settings; fails on an endpoint that is not an
  // http(s) URL or a token that cannot go into a header.
  static Result<Client> create(ClientOptions options);

  void set_cache_dir(std::filesystem::path dir) { options_.cache_dir = std::move(dir); }
  const ClientOptions& options() const { return options_; }

  // A model repository ("owner/name") at a revision (branch, tag or
  // commit id; empty means "main").
  Repo model(std::string repo_id, std::string revision) const;

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

class Repo {
 public:
  // The local path of `file` inside the cache's snapshot directory, fetching
  // it first when the cache lacks it. The error is a one-line message.
  Result<std::filesystem::path> get(std::string_view file) const;

  const std::string& repo_id() const { return repo_id_; }
  const std::string& revision() const { return revision_; }

 private:
  friend class Client;
  Repo(ClientOptions options, std::string repo_id, std::string revision)
      : options_(std::move(options)), repo_id_(std::move(repo_id)), revision_(std::move(revision)) {}
  ClientOptions options_;
  std::string repo_id_;
  std::string revision_;
};

// ---- Helpers shared with the snapshot store and the tests ----

// "models--" followed by the repository name with every "/" turned into "--".
std::string repo_folder_name(std::string_view repo_id);

// Whether a commit id or content tag received from a server (or read back
// from a ref file) may serve as a single path component: 1 to 128
// characters of [A-Za-z0-9._-], and neither "." nor "..".
bool is_safe_component(std::string_view s);

// The content tag from an ETag-style header value: a leading weak marker
// "W/" dropped, every double quote removed.
std::string normalize_etag(std::string_view value);

// Surrounding ASCII whitespace removed.
std::string_view trim(std::string_view s);

// `s` for an error message: at most 80 characters, control and non-ASCII
// bytes written as \xNN, so server-sent text cannot forge log lines.
std::string printable(std::string_view s);

}  // namespace quillbax::hub
