/*
 * Builds the client's ClientOptions from environment variables, falling back to files and defaults
 * under the hub configuration directory. env treats unset and empty variables alike, so an empty
 * HF_TOKEN or HF_HOME falls through to the next source. hf_home feeds both the token file lookup
 * and the default cache folder. When neither HOME nor the password database gives a home
 * directory, the token stays unset and the cache goes to a relative "models" folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "quillbax/hub/hub.h"

#ifndef QUILLBAX_HUB_VERSION
#define QUILLBAX_HUB_VERSION "0.0.0"
#endif

namespace quillbax::hub {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so callers never get an empty string from here.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env("HOME")) return std::filesystem::path(*h);
  // Falls back to the password entry of the real user ID when HOME is unset or empty.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

// The hub's configuration directory: $HF_HOME, else ~/.cache/huggingface.
std::optional<std::filesystem::path> hf_home() {
  if (auto h = env("HF_HOME")) return std::filesystem::path(*h);
  if (auto home = home_dir()) return *home / ".cache" / "huggingface";
  return std::nullopt;
}

// The trimmed content of a token file, or nothing when it is missing,
// unreadable or blank.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  std::string_view t = trim(content);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<ClientOptions> options_from_environment() {
  ClientOptions o;
  if (auto e = env("HF_ENDPOINT")) {
    std::string_view ep = trim(*e);
    while (ep.ends_with('/')) ep.remove_suffix(1);
    o.endpoint = std::string(ep);
  }
  if (auto off = env("HF_HUB_OFFLINE")) o.offline = detail::env_flag_on(*off);
  // A whitespace-only HF_TOKEN counts as absent and falls back to the token file.
  if (auto t = env("HF_TOKEN"); t && !trim(*t).empty()) {
    o.token = std::string(trim(*t));
  } else if (auto home = hf_home()) {
    o.token = read_token_file(*home / "token");
  }
  if (auto c = env("HF_HUB_CACHE")) {
    o.cache_dir = *c;
  } else if (auto home = hf_home()) {
    o.cache_dir = *home / "hub";
  } else {
    o.cache_dir = "models";
  }
  o.user_agent = std::string("quillbax-infer/") + QUILLBAX_HUB_VERSION;
  // Progress display defaults on only when standard error is a terminal.
  o.progress = isatty(STDERR_FILENO) == 1;
  return o;
}

}  // namespace quillbax::hub
