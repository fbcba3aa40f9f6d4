/*
 * Holds string helpers for the hub client: cache folder names, path and repository-name checks,
 * ETag and Content-Range parsing, URL escaping and message-safe text. Parsing of origins and
 * resolution of redirects go through libcurl's URL API, with unique_ptr deleters releasing each
 * handle and returned string. Validators return a plain bool. Parsers return std::nullopt or an
 * error Result rather than throwing, so malformed server input and environment values end as
 * ordinary failures.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "internal.h"
#include "quillbax/hub/hub.h"

namespace quillbax::hub {

// Maps each '/' to "--", e.g. "org/model" becomes "models--org--model"; no validation happens
// here.
std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

bool is_safe_component(std::string_view s) {
  // Allows only letters, digits, '.', '_' and '-', up to 128 characters, so the result cannot name
  // a parent or contain a separator.
  if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string normalize_etag(std::string_view value) {
  value = trim(value);
  // Weak and strong tags compare equal after this; e.g. W/"abc" becomes abc, since every quote is
  // dropped.
  if (value.starts_with("W/")) value.remove_prefix(2);
  std::string out;
  for (char c : value)
    if (c != '"') out += c;
  return out;
}

std::string_view trim(std::string_view s) {
  // Only ASCII whitespace is trimmed; the result is a view into s, so s must outlive it.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps at most 80 input characters; bytes outside printable ASCII, and backslash so escapes stay
// unambiguous, become \xHH, e.g. a newline becomes \x0a.
std::string printable(std::string_view s) {
  constexpr std::size_t kMax = 80;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

namespace detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Result<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, flags);
  CurlStr owned(raw);
  // A success code with a null string is also treated as failure.
  if (rc != CURLUE_OK || raw == nullptr) return Err(std::string(curl_url_strerror(rc)));
  return std::string(raw);
}

bool http_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

Result<Origin> origin_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u) return Err("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Err("not a URL: '" + printable(url) + "'");
  Origin o;
  QB_ASSIGN_OR_RETURN(o.scheme, url_part(u.get(), CURLUPART_SCHEME, 0));
  QB_ASSIGN_OR_RETURN(o.host, url_part(u.get(), CURLUPART_HOST, 0));
  QB_ASSIGN_OR_RETURN(o.port, url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT));
  o.scheme = lower(o.scheme);
  o.host = lower(o.host);
  return o;
}

Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return Err("out of memory");
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
    return Err("not a URL: '" + printable(base) + "'");
  // With a base URL in place, a relative location is resolved against it.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
    return Err("bad redirect location '" + printable(without_query(location)) + "'");
  QB_ASSIGN_OR_RETURN(std::string scheme, url_part(u.get(), CURLUPART_SCHEME, 0));
  // Checked after resolution, so an absolute redirect to another scheme such as ftp is refused.
  if (!http_scheme(lower(scheme)))
    return Err("redirect to unsupported scheme '" + printable(scheme) + "'");
  return url_part(u.get(), CURLUPART_URL, 0);
}

std::string without_query(std::string_view url) {
  // Cuts at the first '?' or '#'; with neither, npos keeps the whole string.
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string url_escape(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // The cast to unsigned char keeps isalnum defined for bytes above 0x7f; e.g. a space becomes
    // %20.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  // Skips "bytes "; any extra spaces before the range are trimmed next.
  value.remove_prefix(6);
  value = trim(value);
  auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto range = value.substr(0, slash);
  auto total = value.substr(slash + 1);
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    if (t.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars must consume the whole text, so signs, trailing junk and values beyond 64 bits
    // are rejected.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  ContentRange cr;
  auto t = number(total);
  if (!t) return std::nullopt;
  cr.total = *t;
  if (range == "*") return cr;
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(range.substr(0, dash));
  auto last = number(range.substr(dash + 1));
  // Requires first <= last < total; e.g. "bytes 0-0/1234" passes, but "bytes 5-4/10" and "bytes
  // 0-10/10" do not.
  if (!first || !last || *last < *first || *last >= cr.total) return std::nullopt;
  cr.start = *first;
  return cr;
}

bool is_safe_relative_path(std::string_view s) {
  if (s.empty() || s.size() > 1024 || s.front() == '/') return false;
  if (s.find('\0') != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (true) {
    auto slash = s.find('/', pos);
    // Components are checked one at a time; an empty part rejects "a//b" and a trailing "a/".
    auto part = s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

bool is_valid_repo_id(std::string_view s) {
  if (!is_safe_relative_path(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes at or below 0x20 cover control characters and space, and 0x7f is DEL; NUL and
    // backslash are already rejected by is_safe_relative_path.
    return c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '%';
  });
}

bool env_flag_on(std::string_view value) {
  // Case-insensitive and trimmed; e.g. " TRUE " is on, while "0" or any unknown word is off.
  std::string v = lower(std::string(trim(value)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace detail
}  // namespace quillbax::hub
