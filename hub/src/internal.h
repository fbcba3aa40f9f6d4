// Pieces of the hub client that are not part of its interface but are
// tested on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillbax/result.h"

namespace quillbax::hub::detail {

// Scheme, host and port of a URL, lower-cased, with the scheme's default
// port filled in. Requests carry the access token only when their origin
// equals the endpoint's.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
Result<Origin> origin_of(const std::string& url);

// `location` (absolute, or relative to `base`) as an absolute URL; only
// http and https are accepted.
Result<std::string> resolve_location(const std::string& base, const std::string& location);

// The URL without its query and fragment, for messages: a storage URL's
// query may hold a signature.
std::string without_query(std::string_view url);

// Percent-encodes everything but unreserved characters (and "/" when
// `keep_slash`).
std::string url_escape(std::string_view s, bool keep_slash);

// "bytes 0-0/1234" -> {0, 1234}; "bytes */1234" -> {nullopt start, 1234}.
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// A relative path made of non-empty components that are not "." or "..",
// without backslashes or NUL: used for file names and revisions that become
// paths below the cache.
bool is_safe_relative_path(std::string_view s);

// A repository name that can go into a URL and a folder name: non-empty
// "/"-separated components, none "." or "..", no whitespace, control
// characters, backslash, "?", "#" or "%".
bool is_valid_repo_id(std::string_view s);

// Whether an HF_HUB_OFFLINE-style value means "on".
bool env_flag_on(std::string_view value);

}  // namespace quillbax::hub::detail
