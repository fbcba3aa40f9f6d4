#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "http.h"
#include "internal.h"
#include "progress.h"
#include "quillbax/hub/hub.h"

namespace quillbax::hub {

namespace fs = std::filesystem;
using detail::BodySink;
using detail::Http;
using detail::HttpError;
using detail::Response;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kMaxRedirects = 10;
// A resolve answer is small; a whole request for it gets this long.
constexpr std::chrono::seconds kResolveTimeLimit{60};

std::string errno_text(int e) { return std::strerror(e); }

// exists() that follows symbolic links and swallows errors.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// True when `p` (links followed) is a regular file of exactly `size` bytes.
bool has_size(const fs::path& p, std::uint64_t size) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return !ec && n == size;
}

bool looks_like_commit(std::string_view s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The commit id a ref file names, when it is readable and usable as a path
// component; anything else counts as no ref.
std::optional<std::string> read_ref(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[512];
  in.read(buf, sizeof buf);
  std::string_view text = trim(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  if (!is_safe_component(text)) return std::nullopt;
  return std::string(text);
}

// Writes `content` to `path` through a temporary file and a rename, so a
// concurrent reader sees the old or the new content, never a torn one.
Status write_atomically(const fs::path& path, std::string_view content) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".tmp.{}.{}", getpid(), counter++);
  {
    FilePtr f(std::fopen(tmp.c_str(), "wb"));
    if (!f) return Err(fmt::format("creating {}: {}", tmp.string(), errno_text(errno)));
    if (std::fwrite(content.data(), 1, content.size(), f.get()) != content.size() ||
        std::fflush(f.get()) != 0) {
      int e = errno;
      f.reset();
      std::remove(tmp.c_str());
      return Err(fmt::format("writing {}: {}", tmp.string(), errno_text(e)));
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Err(fmt::format("renaming {} to {}: {}", tmp.string(), path.string(), errno_text(e)));
  }
  return Ok();
}

// Makes `link` a symbolic link to `target` unless it already resolves to
// something. A dangling link (its blob was deleted) is replaced.
Status ensure_link(const fs::path& link, const fs::path& target) {
  if (exists_following(link)) return Ok();
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return Err(fmt::format("creating {}: {}", link.parent_path().string(), ec.message()));
  static std::atomic<unsigned> counter{0};
  fs::path tmp = link;
  tmp += fmt::format(".tmp.{}.{}", getpid(), counter++);
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return Err(fmt::format("creating symlink {}: {}", tmp.string(), errno_text(errno)));
  if (std::rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    return Err(fmt::format("creating symlink {}: {}", link.string(), errno_text(e)));
  }
  return Ok();
}

// Runs `attempt` until it succeeds, fails for good, or the policy's
// attempts are used up, sleeping the back-off delay in between.
template <class F>
auto with_retries(const RetryPolicy& policy, F attempt) -> decltype(attempt()) {
  auto delay = policy.first_delay;
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r.ok() || !r.error().transient || n >= policy.max_attempts) {
      if (!r.ok() && r.error().transient && n > 1)
        r.error().message += fmt::format(" (after {} attempts)", n);
      return r;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, policy.max_delay);
  }
}

// Drops the body of a resolve answer; a server that ignores the range and
// sends the whole file is cut off after the first chunk.
class DiscardSink : public BodySink {
 public:
  Result<bool> write(const char*, std::size_t) override { return false; }
};

// What the hub answered for one file.
struct Resolved {
  std::string commit;
  std::string tag;
  std::uint64_t size = 0;
  std::string download_url;  // end of the redirect chain
};

// Asks the hub for `url` with "Range: bytes=0-0", following redirects.
// The hub answers a large file with a redirect to a storage host and puts
// the commit, the content tag and the size on that first answer, so every
// answer of the chain is consulted, earliest first.
Result<Resolved, HttpError> resolve_once(Http& http, const std::string& url) {
  std::vector<Response> chain;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    DiscardSink sink;
    QB_ASSIGN_OR_RETURN(Response r, http.get(current, "bytes=0-0", sink, kResolveTimeLimit));
    long status = r.status;
    chain.push_back(std::move(r));
    if (status >= 300 && status <= 399 && status != 304) {
      auto location = chain.back().header("location");
      if (!location)
        return Err(HttpError{fmt::format("{}: HTTP status {} without a Location", detail::without_query(current), status)});
      if (hop + 1 >= kMaxRedirects)
        return Err(HttpError{fmt::format("{}: too many redirects", detail::without_query(url))});
      auto next = detail::resolve_location(current, *location);
      if (!next.ok()) return Err(HttpError{fmt::format("{}: {}", detail::without_query(current), next.error())});
      current = std::move(next).value();
      continue;
    }
    if (status >= 200 && status <= 299) break;
    if (status == 416) {
      // Only an empty file cannot serve its first byte.
      auto cr = chain.back().header("content-range");
      auto parsed = cr ? detail::parse_content_range(*cr) : std::nullopt;
      if (parsed && parsed->total == 0) break;
    }
    bool transient = status == 429 || status >= 500;
    return Err(HttpError{fmt::format("{}: HTTP status {}", detail::without_query(current), status), transient});
  }

  Resolved out;
  out.download_url = current;
  auto first_header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& r : chain)
      if (auto v = r.header(name); v && !trim(*v).empty()) return v;
    return std::nullopt;
  };
  const std::string shown = detail::without_query(url);
  auto commit = first_header("x-repo-commit");
  if (!commit) return Err(HttpError{fmt::format("{}: no x-repo-commit header in the answer", shown)});
  out.commit = std::string(trim(*commit));
  std::optional<std::string> etag = first_header("x-linked-etag");
  if (!etag) {
    // No linked tag: the file is served by the hub itself, whose ETag is the
    // one that answered with the commit.
    for (const auto& r : chain) {
      if (r.header("x-repo-commit")) {
        etag = r.header("etag");
        break;
      }
    }
    if (!etag) etag = chain.back().header("etag");
  }
  if (!etag) return Err(HttpError{fmt::format("{}: no ETag header in the answer", shown)});
  out.tag = normalize_etag(*etag);

  const Response& last = chain.back();
  std::optional<std::uint64_t> size;
  if (auto cr = last.header("content-range")) {
    if (auto parsed = detail::parse_content_range(*cr)) size = parsed->total;
  }
  auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    std::string_view t = trim(s);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || t.size() > 19)
      return std::nullopt;
    return std::stoull(std::string(t));
  };
  if (!size) {
    if (auto linked = first_header("x-linked-size")) size = number(*linked);
  }
  if (!size && last.status == 200) {
    if (auto len = last.header("content-length")) size = number(*len);
  }
  if (!size) return Err(HttpError{fmt::format("{}: no file size (Content-Range) in the answer", shown)});
  out.size = *size;
  return out;
}

// Appends a download to the partial file, checking that the server sends
// the bytes that are asked for.
class PartSink : public BodySink {
 public:
  PartSink(std::FILE* f, std::uint64_t offset, std::uint64_t total, detail::ProgressBar& bar, bool& suspect)
      : f_(f), offset_(offset), total_(total), bar_(bar), suspect_(suspect) {}

  Status begin(const Response& r) override {
    if (r.status == 206) {
      auto cr = r.header("content-range");
      auto parsed = cr ? detail::parse_content_range(*cr) : std::nullopt;
      if (!parsed || !parsed->start || *parsed->start != offset_ || parsed->total != total_) {
        suspect_ = true;
        return Err(fmt::format("{}: answered range '{}' for bytes {}- of {}", detail::without_query(r.url),
                               printable(cr.value_or("")), offset_, total_));
      }
      return Ok();
    }
    // A whole-file answer: start over.
    if (offset_ != 0) {
      if (std::fflush(f_) != 0 || ::ftruncate(::fileno(f_), 0) != 0)
        return Err(fmt::format("truncating partial download: {}", errno_text(errno)));
      offset_ = 0;
    }
    return Ok();
  }

  Result<bool> write(const char* data, std::size_t size) override {
    if (written_ + offset_ + size > total_) {
      suspect_ = true;
      return Err(fmt::format("server sent more than the {} bytes announced", total_));
    }
    if (std::fwrite(data, 1, size, f_) != size)
      return Err(fmt::format("writing partial download: {}", errno_text(errno)));
    written_ += size;
    return true;
  }

  void progress(std::uint64_t received) override { bar_.update(offset_ + received); }

 private:
  std::FILE* f_;
  std::uint64_t offset_;
  std::uint64_t total_;
  std::uint64_t written_ = 0;
  detail::ProgressBar& bar_;
  bool& suspect_;
};

Result<std::uint64_t> file_size(std::FILE* f) {
  struct stat st {};
  if (std::fflush(f) != 0 || ::fstat(::fileno(f), &st) != 0)
    return Err(fmt::format("reading partial download size: {}", errno_text(errno)));
  return static_cast<std::uint64_t>(st.st_size);
}

// Downloads `resolved` into `blob`, under an exclusive lock on "<blob>.lock"
// so that processes sharing the cache never write the same blob at once;
// a "<blob>.part" left by an earlier attempt is continued.
Status fetch_blob(Http& http, const ClientOptions& options, const Resolved& resolved,
                  const fs::path& blob, std::string_view file) {
  std::error_code ec;
  fs::create_directories(blob.parent_path(), ec);
  if (ec) return Err(fmt::format("creating {}: {}", blob.parent_path().string(), ec.message()));

  fs::path lock_path = blob;
  lock_path += ".lock";
  FilePtr lock(std::fopen(lock_path.c_str(), "a"));
  if (!lock) return Err(fmt::format("opening {}: {}", lock_path.string(), errno_text(errno)));
  // Waits for another process that downloads the same blob; its own
  // timeouts and bounded retries make it let go eventually.
  while (::flock(::fileno(lock.get()), LOCK_EX) != 0) {
    if (errno != EINTR) return Err(fmt::format("locking {}: {}", lock_path.string(), errno_text(errno)));
  }
  if (has_size(blob, resolved.size)) return Ok();  // the other process finished it
  // A blob of another length is no copy of this file (a truncated or
  // damaged cache): it is fetched again rather than linked.
  if (exists_following(blob) && std::remove(blob.c_str()) != 0)
    return Err(fmt::format("removing {}: {}", blob.string(), errno_text(errno)));

  fs::path part = blob;
  part += ".part";
  FilePtr out(std::fopen(part.c_str(), "ab"));
  if (!out) return Err(fmt::format("opening {}: {}", part.string(), errno_text(errno)));
  QB_ASSIGN_OR_RETURN(std::uint64_t have, file_size(out.get()));
  if (have > resolved.size) {
    // Longer than the file can be: not a prefix of it.
    if (::ftruncate(::fileno(out.get()), 0) != 0)
      return Err(fmt::format("truncating {}: {}", part.string(), errno_text(errno)));
    have = 0;
  }

  detail::ProgressBar bar(std::string(file), have, resolved.size, options.progress);
  if (have < resolved.size) {
    // Set when the server sent bytes that cannot belong to this file; the
    // partial file is then no prefix to continue from.
    bool suspect = false;
    auto result = with_retries(options.retry, [&]() -> Result<Response, HttpError> {
      auto size = file_size(out.get());
      if (!size.ok()) return Err(HttpError{size.error(), false});
      std::uint64_t offset = *size;
      if (offset >= resolved.size) return Response{};
      std::string url = resolved.download_url;
      for (int hop = 0;; ++hop) {
        PartSink sink(out.get(), offset, resolved.size, bar, suspect);
        std::string range = offset > 0 ? fmt::format("bytes={}-", offset) : std::string();
        auto r = http.get(url, range, sink, std::chrono::seconds(0));
        if (!r.ok()) {
          // Whatever arrived is kept for the next attempt.
          std::fflush(out.get());
          return r;
        }
        long status = r->status;
        if (status >= 300 && status <= 399 && status != 304 && hop + 1 < kMaxRedirects) {
          auto location = r->header("location");
          if (!location) break;
          auto next = detail::resolve_location(url, *location);
          if (!next.ok()) return Err(HttpError{next.error(), false});
          url = std::move(next).value();
          continue;
        }
        if (status < 200 || status > 299)
          return Err(HttpError{fmt::format("{}: HTTP status {}", detail::without_query(url), status),
                               status == 429 || status >= 500});
        auto now = file_size(out.get());
        if (!now.ok()) return Err(HttpError{now.error(), false});
        if (*now < resolved.size)  // the connection ended early
          return Err(HttpError{fmt::format("{}: transfer ended after {} of {} bytes",
                                           detail::without_query(url), *now, resolved.size),
                               true});
        return r;
      }
      return Err(HttpError{fmt::format("{}: bad redirect", detail::without_query(url)), false});
    });
    if (!result.ok()) {
      if (suspect) {
        out.reset();
        std::remove(part.c_str());
      }
      return Err(std::move(result).error().message);
    }
  }

  QB_ASSIGN_OR_RETURN(std::uint64_t got, file_size(out.get()));
  if (got != resolved.size) {
    if (got > resolved.size) std::remove(part.c_str());
    return Err(fmt::format("downloaded {} bytes of {}, expected {}", got, std::string(file), resolved.size));
  }
  if (::fsync(::fileno(out.get())) != 0)
    return Err(fmt::format("writing {}: {}", part.string(), errno_text(errno)));
  if (std::fclose(out.release()) != 0)
    return Err(fmt::format("writing {}: {}", part.string(), errno_text(errno)));
  bar.finish();
  if (std::rename(part.c_str(), blob.c_str()) != 0)
    return Err(fmt::format("renaming {}: {}", part.string(), errno_text(errno)));
  return Ok();
}

}  // namespace

Result<Client> Client::create() {
  QB_ASSIGN_OR_RETURN(ClientOptions options, options_from_environment());
  return create(std::move(options));
}

Result<Client> Client::create(ClientOptions options) {
  auto origin = detail::origin_of(options.endpoint);
  if (!origin.ok() || (origin->scheme != "http" && origin->scheme != "https"))
    return Err(fmt::format("endpoint '{}' is not an http(s) URL", printable(options.endpoint)));
  while (options.endpoint.ends_with('/')) options.endpoint.pop_back();
  if (options.token) {
    for (char ch : *options.token) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f)
        return Err(std::string("the access token holds control characters"));
    }
  }
  if (options.user_agent.empty()) options.user_agent = "quillbax-infer";
  if (!options.offline) QB_TRY(detail::global_init());
  return Client(std::move(options));
}

Repo Client::model(std::string repo_id, std::string revision) const {
  if (revision.empty()) revision = "main";
  return Repo(options_, std::move(repo_id), std::move(revision));
}

Result<fs::path> Repo::get(std::string_view file) const {
  if (!detail::is_valid_repo_id(repo_id_))
    return Err(fmt::format("invalid repository name '{}'", printable(repo_id_)));
  if (!detail::is_safe_relative_path(revision_))
    return Err(fmt::format("invalid revision '{}'", printable(revision_)));
  if (!detail::is_safe_relative_path(file)) return Err(fmt::format("invalid file name '{}'", printable(file)));

  const fs::path repo_dir = options_.cache_dir / repo_folder_name(repo_id_);
  const fs::path snapshots = repo_dir / "snapshots";

  // From the cache: the commit the ref names (or the revision itself when
  // it is a commit id), and that commit's entry for the file.
  std::optional<std::string> cached = read_ref(repo_dir / "refs" / revision_);
  if (!cached && looks_like_commit(revision_)) cached = revision_;
  if (cached) {
    fs::path p = snapshots / *cached / file;
    if (exists_following(p)) return p;
  }
  if (options_.offline)
    return Err(fmt::format("{} is not in the cache and HF_HUB_OFFLINE forbids fetching it", file));

  QB_ASSIGN_OR_RETURN(Http http, Http::create(options_));
  const std::string url = fmt::format("{}/{}/resolve/{}/{}", options_.endpoint, repo_id_,
                                      detail::url_escape(revision_, false), detail::url_escape(file, true));
  auto resolved = with_retries(options_.retry, [&] { return resolve_once(http, url); });
  if (!resolved.ok()) return Err(std::move(resolved).error().message);

  // Both values become path components: refuse anything else.
  if (!is_safe_component(resolved->commit))
    return Err(fmt::format("{}: refusing commit id '{}' from the server", detail::without_query(url),
                           printable(resolved->commit)));
  if (!is_safe_component(resolved->tag))
    return Err(fmt::format("{}: refusing content tag '{}' from the server", detail::without_query(url),
                           printable(resolved->tag)));

  const fs::path pointer = snapshots / resolved->commit / file;
  if (!exists_following(pointer)) {
    const fs::path blob = repo_dir / "blobs" / resolved->tag;
    if (!has_size(blob, resolved->size)) QB_TRY(fetch_blob(http, options_, *resolved, blob, file));
    // "../../blobs/<tag>" from snapshots/<commit>/, one more ".." per
    // folder level inside the file name.
    fs::path target;
    for (char c : file)
      if (c == '/') target /= "..";
    target = target / ".." / ".." / "blobs" / resolved->tag;
    QB_TRY(ensure_link(pointer, target));
  }
  if (revision_ != resolved->commit) {
    const fs::path ref = repo_dir / "refs" / revision_;
    if (read_ref(ref) != resolved->commit) {
      std::error_code ec;
      fs::create_directories(ref.parent_path(), ec);
      if (ec) return Err(fmt::format("creating {}: {}", ref.parent_path().string(), ec.message()));
      QB_TRY(write_atomically(ref, resolved->commit));
    }
  }
  return pointer;
}

}  // namespace quillbax::hub
