// Helpers of the hub client that need no network: names, header values,
// URLs, the progress line and the settings read from the environment.
#include <gtest/gtest.h>

#include "fake_hub.h"
#include "internal.h"
#include "progress.h"
#include "quillbax/hub/hub.h"

namespace quillbax::hub {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each slash becomes "--" after a "models--" prefix; a repo id made of dots alone stays a single
// folder name, since no slash is left in it.
TEST(RepoFolderName, ReplacesEverySlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"thenlper/gte-small", "models--thenlper--gte-small"},
      {"a/b/c", "models--a--b--c"},
      {"plain", "models--plain"},
      {"../..", "models--..--.."},  // still one folder name
  };
  for (const auto& [repo, folder] : cases) EXPECT_EQ(repo_folder_name(repo), folder) << repo;
}

TEST(SafeComponent, AcceptsOnlyIdsAndTags) {
  // The cases mark the bounds: ASCII letters, digits, '-', '.' and '_' pass at lengths 1 to 128;
  // ".", "..", slash, backslash, NUL, space and non-ASCII bytes fail.
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"6a5b7c-3.tag_1", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../../x", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"sp\xc3\xa9", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
  };
  // printable() is used in the message because some cases hold a NUL or non-ASCII bytes.
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_safe_component(s), ok) << printable(s);
}

// Surrounding spaces are trimmed, a leading "W/" before the quotes is dropped, and every quote is
// removed, not only the outer two: '  "a"b" ' gives "ab".
TEST(NormalizeEtag, DropsQuotesAndWeakMarker) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"abc\"", "abc"},
      {"W/\"abc\"", "abc"},
      {"abc", "abc"},
      {"  \"a\"b\" ", "ab"},
      {"\"W/x\"", "W/x"},  // not a weak marker inside the quotes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_etag(in), out) << in;
}

// Control bytes and backslash become lowercase \xHH escapes; longer text is cut to 80 characters
// followed by "...".
TEST(Printable, EscapesControlBytesAndTruncates) {
  EXPECT_EQ(printable("ok"), "ok");
  EXPECT_EQ(printable("a\r\nb\\"), "a\\x0d\\x0ab\\x5c");
  EXPECT_EQ(printable(std::string(100, 'z')), std::string(80, 'z') + "...");
}

TEST(ContentRange, Parses) {
  using detail::parse_content_range;
  auto r = parse_content_range("bytes 0-0/1234");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 0u);
  EXPECT_EQ(r->total, 1234u);
  r = parse_content_range("bytes 100-1233/1234");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, 100u);
  r = parse_content_range("bytes */55");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->start);
  EXPECT_EQ(r->total, 55u);
  for (const char* bad : {"", "bytes", "bytes 0-0", "bytes 0-0/x", "items 0-0/5", "bytes 5-4/9", "bytes 0-9/9",
                          "bytes -1-0/5"})
    EXPECT_FALSE(parse_content_range(bad)) << bad;
}

TEST(Urls, OriginsAndRedirects) {
  using detail::origin_of;
  using detail::resolve_location;
  // The host is lowercased and https gets the default port 443, so an explicit ":443" gives an
  // equal origin.
  auto a = origin_of("https://HuggingFace.co/x/y");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->scheme, "https");
  EXPECT_EQ(a->host, "huggingface.co");
  EXPECT_EQ(a->port, "443");
  EXPECT_EQ(*a, *origin_of("https://huggingface.co:443/other"));
  EXPECT_FALSE(*a == *origin_of("http://huggingface.co/x"));
  EXPECT_FALSE(*origin_of("http://127.0.0.1:80/") == *origin_of("http://localhost/"));

  // A Location starting with "/" keeps the origin and replaces the path and query; a bare name
  // replaces the last path segment; a full URL is taken as it is; a scheme other than http(s) is
  // refused.
  EXPECT_EQ(*resolve_location("http://h:1/a/b/c", "/s/x?q=1"), "http://h:1/s/x?q=1");
  EXPECT_EQ(*resolve_location("http://h:1/a/b/c", "d"), "http://h:1/a/b/d");
  EXPECT_EQ(*resolve_location("http://h:1/a", "https://cdn.example/o"), "https://cdn.example/o");
  auto bad = resolve_location("http://h:1/a", "file:///etc/passwd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "redirect to unsupported scheme 'file'");

  // Query and fragment are both dropped, which is how a signed storage URL can be named in an
  // error without its signature; url_escape's flag says whether '/' is kept.
  EXPECT_EQ(detail::without_query("https://cdn/o?sig=secret#f"), "https://cdn/o");
  EXPECT_EQ(detail::url_escape("refs/pr/1", false), "refs%2Fpr%2F1");
  EXPECT_EQ(detail::url_escape("dir/a b.json", true), "dir/a%20b.json");
}

TEST(PathNames, RelativePathsAndRepoIds) {
  const std::pair<std::string, bool> paths[] = {
      {"config.json", true}, {"onnx/model.onnx", true}, {"refs/pr/1", true}, {"", false},
      {"/etc/passwd", false}, {"a/../b", false},        {"./a", false},      {"a//b", false},
      {"a\\b", false},       {"..", false},
  };
  // Refused: empty, absolute, a "." or ".." segment, an empty segment and a backslash.
  for (const auto& [s, ok] : paths) EXPECT_EQ(detail::is_safe_relative_path(s), ok) << s;
  const std::pair<std::string, bool> repos[] = {
      {"thenlper/gte-small", true}, {"gpt2", true}, {"a/b/c", true},   {"../x", false},
      {"a/..", false},              {"a b/c", false}, {"a/b?x", false}, {"a/b#x", false},
      {"a/%2e%2e", false},          {"", false},
  };
  // Repo ids may hold several slashes, but no ".." segment, space, '?', '#' or '%', and must not
  // be empty.
  for (const auto& [s, ok] : repos) EXPECT_EQ(detail::is_valid_repo_id(s), ok) << s;
}

TEST(Progress, LineLayout) {
  using detail::render_progress;
  // 40 columns: head "cfg [00:02] " (12) + tail " 512 B/1.00 KiB 256 B/s (00:02)" (31) leaves none.
  EXPECT_EQ(render_progress("cfg", 2.0, 512, 1024, 256, 40), "cfg [00:02] [] 512 B/1.00 KiB 256 B/s (00:02)");
  // The bar fills the rest of the width: 10 columns here, half done.
  EXPECT_EQ(render_progress("cfg", 2.0, 512, 1024, 256, 55),
            "cfg [00:02] [#####-----] 512 B/1.00 KiB 256 B/s (00:02)");
  // The line fills the width exactly: 12 + 31 + 10 + 2 brackets = 55.
  EXPECT_EQ(render_progress("cfg", 2.0, 512, 1024, 256, 55).size(), 55u);
  // 3725 s is shown as 1:02:05 once it passes an hour; a rate of 0 shows "--" for the time left;
  // 46 − 12 − 24 − 2 leaves 8 bar columns.
  EXPECT_EQ(render_progress("m", 3725, 0, 10 * 1024 * 1024, 0, 46), "m [1:02:05] [--------] 0 B/10.0 MiB 0 B/s (--)");
  // Done equal to the total fills the bar and leaves 00:00; 56 − 10 − 34 − 2 gives 10 columns.
  EXPECT_EQ(render_progress("m", 9, 1024, 1024, 100, 56), "m [00:09] [##########] 1.00 KiB/1.00 KiB 100 B/s (00:00)");
  EXPECT_EQ(detail::human_bytes(1536), "1.50 KiB");
  // Three significant digits: 1536 bytes is "1.50 KiB", and 133 MiB has no decimals.
  EXPECT_EQ(detail::human_bytes(133.0 * 1024 * 1024), "133 MiB");
  // Seconds are truncated, not rounded: 59.9 gives 00:59.
  EXPECT_EQ(detail::clock_text(59.9), "00:59");
}

TEST(Environment, EndpointOfflineTokenAndCache) {
  TempDir tmp;
  // HF_HOME points at the temporary folder, so the cache default and the token file are taken from
  // there; HF_TOKEN and HF_HUB_CACHE are cleared so they do not override it.
  ScopedEnv home("HF_HOME", tmp.path().c_str());
  ScopedEnv token("HF_TOKEN", nullptr);
  ScopedEnv cache("HF_HUB_CACHE", nullptr);
  {
    ScopedEnv ep("HF_ENDPOINT", nullptr);
    ScopedEnv off("HF_HUB_OFFLINE", nullptr);
    auto o = options_from_environment();
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->endpoint, "https://huggingface.co");
    EXPECT_FALSE(o->offline);
    EXPECT_FALSE(o->token);  // no token file
    EXPECT_EQ(o->cache_dir, tmp.path() / "hub");
    EXPECT_EQ(o->user_agent.rfind("quillbax-infer/", 0), 0u) << o->user_agent;
  }
  // The flag is read without regard to case ("YES"); the empty value counts as off.
  const std::pair<const char*, bool> flags[] = {{"1", true},  {"true", true}, {"YES", true}, {"on", true},
                                                {"0", false}, {"no", false},  {"", false}};
  for (const auto& [value, on] : flags) {
    ScopedEnv off("HF_HUB_OFFLINE", value);
    EXPECT_EQ(options_from_environment()->offline, on) << value;
  }
  {
    ScopedEnv ep("HF_ENDPOINT", "http://127.0.0.1:9/");
    // A trailing slash of the endpoint is dropped.
    EXPECT_EQ(options_from_environment()->endpoint, "http://127.0.0.1:9");
  }
  // The token file's content is trimmed of surrounding spaces and the newline; a file with only
  // whitespace counts as no token.
  write_file(tmp.path() / "token", "  hf_from_file \n");
  EXPECT_EQ(options_from_environment()->token, "hf_from_file");
  write_file(tmp.path() / "token", " \n\t");
  EXPECT_FALSE(options_from_environment()->token);
  {
    ScopedEnv t("HF_TOKEN", "hf_from_env");
    // HF_TOKEN wins over the token file, which still holds only whitespace here.
    EXPECT_EQ(options_from_environment()->token, "hf_from_env");
  }
}

TEST(Environment, ProgressBarOnlyOnATerminal) {
  // Standard error redirected to a file, as in a log: no bar.
  TempDir tmp;
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  int file = ::open((tmp.path() / "stderr").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  auto o = options_from_environment();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // Standard error is put back before the first assertion, so any failure message reaches the real
  // stream.
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->progress);
}

TEST(ClientCreate, RefusesBadEndpointAndToken) {
  const std::pair<std::string, std::string> endpoints[] = {
      {"ftp://example.org", "endpoint 'ftp://example.org' is not an http(s) URL"},
      {"not a url", "endpoint 'not a url' is not an http(s) URL"},
  };
  for (const auto& [ep, message] : endpoints) {
    ClientOptions o;
    o.endpoint = ep;
    auto c = Client::create(o);
    ASSERT_FALSE(c.ok()) << ep;
    EXPECT_EQ(c.error(), message);
  }
  ClientOptions o;
  // A token with CR LF is refused at creation, since it would end the Authorization header line; a
  // plain token is accepted with all other options left at their defaults.
  o.token = "hf_abc\r\nX-Injected: 1";
  auto c = Client::create(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "the access token holds control characters");
  o.token = "hf_fine";
  EXPECT_TRUE(Client::create(o).ok());
}

}  // namespace
}  // namespace quillbax::hub
