// The hub client against a fake hub on the loopback interface: cache
// layout, redirects, resuming, retries, hostile answers and the token.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "fake_hub.h"
#include "quillbax/hub/hub.h"

namespace quillbax::hub {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHub;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// A 40-digit lowercase hex commit id; the tests expect it as the snapshot folder name and as the
// whole content of refs/main, with no newline.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kRepo[] = "org/name";

// Lowercase hex of n bytes, high nibble first, two characters a byte: 0x3c gives "3c", so a
// 32-byte digest gives 64 characters.
std::string hex(const unsigned char* d, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}
// The name the tests expect for the blob of a file flagged as LFS: the hex SHA-256 of its content,
// which also appears in its storage path.
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}
// Git's object id of the content: SHA-1 over "blob ", the decimal size, one NUL byte, then the
// bytes. For the 19-byte small_ the framed text starts "blob 19" and a NUL. The tests expect this
// as the blob name of a file not flagged as LFS.
std::string git_blob_id(const std::string& s) {
  std::string framed = "blob " + std::to_string(s.size()) + std::string(1, '\0') + s;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(framed.data()), framed.size(), d);
  return hex(d, sizeof d);
}

// A repository with one small file served by the hub itself and one large
// file served from storage after a redirect.
class HubFetch : public ::testing::Test {
 protected:
  // Seed 7 makes the 300000 bytes the same in every run. The repository folder is what
  // repo_folder_name makes of kRepo, one "--" for its slash.
  void SetUp() override {
    small_ = "{\"hidden_size\": 8}\n";
    large_ = testing::random_bytes(300000, 7);
    write_file(tmp_.path() / "src" / "config.json", small_);
    write_file(tmp_.path() / "src" / "model.safetensors", large_);
    models_ = tmp_.path() / "models";
    repo_dir_ = models_ / "models--org--name";
  }

  // Only the "lfs" flag tells the two files apart: the tests expect the flagged one to come from
  // storage after a redirect and be named by SHA-256, and the other to come from the hub and be
  // named by its git blob id.
  json config() const {
    json files = {{"config.json", {{"path", (tmp_.path() / "src" / "config.json").string()}}},
                  {"model.safetensors",
                   {{"path", (tmp_.path() / "src" / "model.safetensors").string()}, {"lfs", true}}}};
    return {{"repos", {{kRepo, {{"commit", kCommit}, {"files", files}}}}}};
  }

  // The reset comes first so that the old hub's destructor sends SIGTERM and waits for the process
  // before a new one writes the same fake_hub.json and fake_hub.log in tmp_.
  void start(json cfg) {
    hub_.reset();
    hub_ = std::make_unique<FakeHub>(tmp_.path(), std::move(cfg));
  }

  // Without a started hub the endpoint is loopback port 9, where the tests expect no server. The
  // two zero delays make retries immediate; attempts is the total number of tries, as the "(after
  // 3 attempts)" message in NoServerIsRetriedThenReported shows.
  Client client(int attempts = 1) const {
    ClientOptions o;
    o.endpoint = hub_ ? hub_->endpoint() : "http://127.0.0.1:9";
    o.user_agent = "quillbax-infer/test";
    o.cache_dir = models_;
    o.retry = {attempts, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    o.token = token_;
    auto c = Client::create(o);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  // Splits the fake hub's request log by its "server" field, "hub" or "storage"; it dereferences
  // hub_, so a hub must be running.
  std::vector<json> requests_to(const std::string& server) const {
    std::vector<json> out;
    for (auto& e : hub_->log())
      if (e["server"] == server) out.push_back(e);
    return out;
  }

  // Declared before hub_, so it is destroyed after it: the hub process is stopped before the
  // directory it writes into is removed.
  TempDir tmp_;
  fs::path models_;
  fs::path repo_dir_;
  std::string small_;
  std::string large_;
  // Copied into each new client; left empty it means no token is sent.
  std::optional<std::string> token_;
  std::unique_ptr<FakeHub> hub_;
};

TEST_F(HubFetch, FirstFetchWritesTheHubCacheLayout) {
  start(config());
  // An empty revision still asks for main, as the logged paths show, and writes refs/main.
  Repo repo = client().model(kRepo, "");
  auto small = repo.get("config.json");
  ASSERT_TRUE(small.ok()) << small.error();
  auto large = repo.get("model.safetensors");
  ASSERT_TRUE(large.ok()) << large.error();

  const fs::path snap = repo_dir_ / "snapshots" / kCommit;
  EXPECT_EQ(*small, snap / "config.json");
  EXPECT_EQ(*large, snap / "model.safetensors");
  // The small file is named by its git blob id and the large one by SHA-256; every blob has a
  // ".lock" file beside it, and no ".part" is left over.
  const std::string small_tag = git_blob_id(small_);
  const std::string large_tag = sha256(large_);
  std::vector<std::string> expected{
                                 "blobs",
                                 "blobs/" + small_tag,
                                 "blobs/" + small_tag + ".lock",
                                 "blobs/" + large_tag,
                                 "blobs/" + large_tag + ".lock",
                                 "refs",
                                 "refs/main",
                                 "snapshots",
                                 std::string("snapshots/") + kCommit,
                                 std::string("snapshots/") + kCommit + "/config.json",
                                 std::string("snapshots/") + kCommit + "/model.safetensors",
                             };
  // tree() answers its paths sorted, so the expected list is sorted the same way before the two
  // are compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(repo_dir_), expected);
  EXPECT_EQ(read_file(repo_dir_ / "refs" / "main"), kCommit);
  // The links are relative, two levels up from snapshots/<commit>, so they point into blobs
  // wherever the cache folder lies.
  EXPECT_EQ(fs::read_symlink(snap / "config.json"), fs::path("../../blobs/" + small_tag));
  EXPECT_EQ(fs::read_symlink(snap / "model.safetensors"), fs::path("../../blobs/" + large_tag));
  EXPECT_EQ(read_file(*small), small_);
  EXPECT_EQ(read_file(*large), large_);

  // Probe with a one-byte range, then the content from storage; every
  // request names the client.
  auto log = hub_->log();
  // Five requests: a one-byte probe and the content of config.json at the hub, one hub request for
  // model.safetensors whose range is not checked, then a probe and the content at storage.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["path"], "/org/name/resolve/main/config.json");
  EXPECT_EQ(log[0]["range"], "bytes=0-0");
  EXPECT_EQ(log[1]["path"], "/org/name/resolve/main/config.json");
  EXPECT_EQ(log[1]["range"], nullptr);
  EXPECT_EQ(log[2]["path"], "/org/name/resolve/main/model.safetensors");
  EXPECT_EQ(log[3]["server"], "storage");
  EXPECT_EQ(log[3]["range"], "bytes=0-0");
  EXPECT_EQ(log[4]["server"], "storage");
  EXPECT_EQ(log[4]["range"], nullptr);
  for (auto& e : log) EXPECT_EQ(e["user_agent"], "quillbax-infer/test");

  // Answered from the cache with the hub gone.
  hub_->stop();
  hub_.reset();
  // With no hub, client() points at port 9, so both answers must come from the cache; "main" is
  // resolved through refs/main.
  Repo again = client().model(kRepo, "main");
  EXPECT_EQ(*again.get("config.json"), *small);
  EXPECT_EQ(*again.get("model.safetensors"), *large);
}

// With both settings the blob is still named by the SHA-256 of its content, so the "W/" marker of
// the weak tag must be dropped, and no request reaches the storage server.
TEST_F(HubFetch, RelativeRedirectAndWeakEtag) {
  json cfg = config();
  cfg["redirect"] = "relative";
  cfg["weak_etag"] = true;
  start(cfg);
  auto large = client().model(kRepo, "main").get("model.safetensors");
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ(fs::read_symlink(*large), fs::path("../../blobs/" + sha256(large_)));
  EXPECT_EQ(read_file(*large), large_);
  EXPECT_TRUE(requests_to("storage").empty());
  // After a relative redirect the last request goes to the hub's own port, and its logged path
  // keeps the signed query.
  EXPECT_EQ(hub_->log().back()["path"], "/storage/" + sha256(large_) + "?X-Signature=s3cr3t");
}

TEST_F(HubFetch, ResumesAPartialFile) {
  start(config());
  const fs::path blobs = repo_dir_ / "blobs";
  // A ".part" holding the first 100000 bytes, written before any fetch, is expected to be resumed
  // rather than fetched again.
  write_file(blobs / (sha256(large_) + ".part"), large_.substr(0, 100000));
  auto large = client().model(kRepo, "main").get("model.safetensors");
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ(read_file(*large), large_);
  auto storage = requests_to("storage");
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage[1]["range"], "bytes=100000-");
  EXPECT_FALSE(fs::exists(blobs / (sha256(large_) + ".part")));
}

// Each case damages the cache in one way. A blob of the wrong length, or a ".part" longer than the
// file, is fetched again from the start; a shorter ".part" is resumed from its own length, 2000
// here.
TEST_F(HubFetch, ABlobOrPartOfTheWrongLengthIsNotTakenAsComplete) {
  struct Case {
    const char* name;
    std::string suffix;   // "" for the blob itself, ".part" for the partial file
    std::string content;  // what the damaged cache holds
    const char* range;    // the content request that follows (null: from the start)
  };
  const Case cases[] = {
      {"blob shorter than announced", "", large_.substr(0, 1000), nullptr},
      {"blob longer than announced", "", large_ + "junk", nullptr},
      {"empty blob", "", "", nullptr},
      {"part longer than announced", ".part", large_ + "junk", nullptr},
      {"part shorter than announced", ".part", large_.substr(0, 2000), "bytes=2000-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no cache at all and a fresh hub process.
    fs::remove_all(repo_dir_);
    start(config());
    // Each restart reuses the same log file path, so it is emptied here to count only this case's
    // requests.
    hub_->clear_log();
    const fs::path blob = repo_dir_ / "blobs" / sha256(large_);
    write_file(blob.string() + c.suffix, c.content);
    auto large = client().model(kRepo, "main").get("model.safetensors");
    ASSERT_TRUE(large.ok()) << large.error();
    EXPECT_TRUE(read_file(*large) == large_) << "the damaged content was kept";
    EXPECT_FALSE(fs::exists(blob.string() + ".part"));
    auto storage = requests_to("storage");
    ASSERT_EQ(storage.size(), 2u);  // probe, content
    EXPECT_EQ(storage[1]["range"], c.range ? json(c.range) : json(nullptr));
  }
}

TEST_F(HubFetch, CutConnectionLeavesAResumablePart) {
  json cfg = config();
  // The connection is cut once after 120000 bytes, and client(1) allows one attempt, so the first
  // call must fail.
  cfg["drop"] = {{"file", "model.safetensors"}, {"after", 120000}, {"times", 1}};
  start(cfg);
  const fs::path part = repo_dir_ / "blobs" / (sha256(large_) + ".part");
  const fs::path blob = repo_dir_ / "blobs" / sha256(large_);

  auto first = client(1).model(kRepo, "main").get("model.safetensors");
  ASSERT_FALSE(first.ok());
  // The error names the storage path followed by ": ", but the query with its signature must not
  // appear in it.
  EXPECT_NE(first.error().find("/storage/" + sha256(large_) + ": "), std::string::npos) << first.error();
  EXPECT_EQ(first.error().find("s3cr3t"), std::string::npos) << "signed query leaked: " << first.error();
  // After the failed call there is no blob, but the part holds exactly the 120000 bytes received.
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_EQ(read_file(part), large_.substr(0, 120000));

  // A second client resumes from the part with a range from byte 120000 and ends with the whole
  // blob and no part.
  auto second = client(1).model(kRepo, "main").get("model.safetensors");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(read_file(*second), large_);
  EXPECT_EQ(requests_to("storage").back()["range"], "bytes=120000-");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(HubFetch, RetriesACutConnectionWithinOneCall) {
  json cfg = config();
  cfg["drop"] = {{"file", "model.safetensors"}, {"after", 50000}, {"times", 2}};
  start(cfg);
  // Three attempts are enough for two cuts within one get call.
  auto large = client(3).model(kRepo, "main").get("model.safetensors");
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ(read_file(*large), large_);
  auto storage = requests_to("storage");
  // Both retries are expected to ask from byte 50000.
  ASSERT_EQ(storage.size(), 4u);  // probe, cut, cut (resumed), rest
  EXPECT_EQ(storage[2]["range"], "bytes=50000-");
  EXPECT_EQ(storage[3]["range"], "bytes=50000-");
}

TEST_F(HubFetch, ContentLongerThanAnnouncedIsNotKept) {
  json cfg = config();
  // Storage is set to send 10 bytes more than it announces. Even with two attempts allowed, the
  // exact error text shows no attempt count, and only the lock file is left in blobs.
  cfg["storage_extra"] = 10;
  start(cfg);
  auto large = client(2).model(kRepo, "main").get("model.safetensors");
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), "server sent more than the 300000 bytes announced");
  EXPECT_EQ(tree(repo_dir_ / "blobs"), std::vector<std::string>{sha256(large_) + ".lock"});
  EXPECT_FALSE(fs::exists(repo_dir_ / "snapshots"));
}

TEST_F(HubFetch, MissingFileIs404) {
  start(config());
  // Three attempts are allowed, but the single logged request shows a 404 is final; the models
  // folder is not even created.
  auto r = client(3).model(kRepo, "main").get("tokenizer.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), hub_->endpoint() + "/org/name/resolve/main/tokenizer.json: HTTP status 404");
  EXPECT_EQ(hub_->log().size(), 1u);  // a 404 is not retried
  EXPECT_FALSE(fs::exists(models_));
}

TEST_F(HubFetch, HostileCommitOrTagIsRefused) {
  struct Case {
    const char* key;
    const char* value;
    std::string message;
  };
  const Case cases[] = {
      {"commit_header", "../../x", "refusing commit id '../../x' from the server"},
      {"commit_header", "a/b", "refusing commit id 'a/b' from the server"},
      {"commit_header", "..", "refusing commit id '..' from the server"},
      {"etag_header", "../../x", "refusing content tag '../../x' from the server"},
      {"etag_header", "a/b", "refusing content tag 'a/b' from the server"},
      {"etag_header", "..", "refusing content tag '..' from the server"},
      {"etag_header", "a\\b", "refusing content tag 'a\\x5cb' from the server"},
  };
  // Every hostile value is tried for both files, the one the hub serves and the one behind a
  // redirect. A backslash in the message comes out escaped as \x5c by printable().
  for (const auto& c : cases) {
    for (const char* file : {"config.json", "model.safetensors"}) {
      SCOPED_TRACE(std::string(c.key) + "=" + c.value + " " + file);
      json cfg = config();
      cfg[c.key] = c.value;
      start(cfg);
      auto r = client().model(kRepo, "main").get(file);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), hub_->endpoint() + "/org/name/resolve/main/" + file + ": " + c.message);
      // Nothing written anywhere: not in the models directory, not next to it.
      EXPECT_FALSE(fs::exists(models_));
      // Only the source files and the hub's own fake_hub.json and fake_hub.log may exist in tmp_;
      // anything else would be a file written outside the cache.
      for (const auto& p : tree(tmp_.path()))
        EXPECT_TRUE(p.starts_with("src") || p.starts_with("fake_hub")) << p;
    }
  }
}

TEST_F(HubFetch, HostileRefIsIgnoredAndRewritten) {
  start(config());
  // A ref that would lead outside the cache, to a directory that even holds an entry named
  // config.json; if the client followed it, the answer would be that directory.
  write_file(repo_dir_ / "refs" / "main", "../../../elsewhere\n");
  fs::create_directories(tmp_.path() / "elsewhere" / "config.json");
  auto r = client().model(kRepo, "main").get("config.json");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, repo_dir_ / "snapshots" / kCommit / "config.json");
  // The hostile ref is replaced by the commit the hub reports, with no trailing newline.
  EXPECT_EQ(read_file(repo_dir_ / "refs" / "main"), kCommit);
}

TEST_F(HubFetch, DanglingLinkIsRefetched) {
  start(config());
  auto first = client().model(kRepo, "main").get("config.json");
  ASSERT_TRUE(first.ok());
  // Removing the blob leaves the snapshot link dangling, which must not count as cached.
  fs::remove(repo_dir_ / "blobs" / git_blob_id(small_));
  hub_->clear_log();
  auto again = client().model(kRepo, "main").get("config.json");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(read_file(*again), small_);
  // Two requests, a probe and the content: the file is fetched again in full.
  EXPECT_EQ(hub_->log().size(), 2u);
}

TEST_F(HubFetch, CommitIdAsRevision) {
  start(config());
  auto r = client().model(kRepo, kCommit).get("config.json");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, repo_dir_ / "snapshots" / kCommit / "config.json");
  // A 40-digit hex revision is used as the snapshot name directly, with no ref file.
  EXPECT_FALSE(fs::exists(repo_dir_ / "refs" / kCommit));  // a commit needs no ref
  hub_->stop();
  // With the hub stopped the commit is still found in the snapshot, so a commit revision needs no
  // request.
  EXPECT_TRUE(client().model(kRepo, kCommit).get("config.json").ok());  // from the cache
}

TEST_F(HubFetch, OfflineTouchesNoNetwork) {
  start(config());
  ClientOptions o;
  o.endpoint = hub_->endpoint();
  o.offline = true;
  o.cache_dir = models_;
  // Offline mode must fail without any request, even though the hub is running and would answer.
  auto r = Client::create(o)->model(kRepo, "main").get("config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "config.json is not in the cache and HF_HUB_OFFLINE forbids fetching it");
  EXPECT_TRUE(hub_->log().empty());
}

TEST_F(HubFetch, TokenGoesToTheHubOnlyNeverToStorage) {
  json cfg = config();
  cfg["require_token"] = "hf_secret";
  start(cfg);
  token_ = "hf_secret";
  Repo repo = client().model(kRepo, "main");
  ASSERT_TRUE(repo.get("config.json").ok());
  ASSERT_TRUE(repo.get("model.safetensors").ok());
  auto hub = requests_to("hub");
  auto storage = requests_to("storage");
  // Three hub requests (probe and content of config.json, then the request redirected to storage)
  // carry the bearer token, and neither storage request does.
  ASSERT_EQ(hub.size(), 3u);
  ASSERT_EQ(storage.size(), 2u);
  for (auto& e : hub) EXPECT_EQ(e["authorization"], "Bearer hf_secret");
  for (auto& e : storage) {
    EXPECT_EQ(e["authorization"], nullptr);
    // The host of each storage request must begin with the storage host that the hub printed on
    // its READY line.
    EXPECT_EQ(e["host"].get<std::string>().rfind(hub_->storage_host(), 0), 0u) << e["host"];
  }

  // A wrong token: the hub says no, and the message does not repeat it.
  fs::remove_all(models_);
  token_ = "hf_wrong";
  auto r = client().model(kRepo, "main").get("config.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), hub_->endpoint() + "/org/name/resolve/main/config.json: HTTP status 401");
}

}  // namespace
}  // namespace quillbax::hub

namespace quillbax::hub {
namespace {

TEST_F(HubFetch, EmptyFile) {
  // The probe of an empty file cannot be satisfied (416, "bytes */0").
  write_file(tmp_.path() / "src" / "empty.txt", "");
  json cfg = config();
  // A third file, not flagged as LFS, is added to the repository for this test only.
  cfg["repos"][kRepo]["files"]["empty.txt"] = {{"path", (tmp_.path() / "src" / "empty.txt").string()}};
  start(cfg);
  auto r = client().model(kRepo, "main").get("empty.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_symlink(*r));
  EXPECT_EQ(fs::file_size(*r), 0u);
  // A single request: the 416 probe already gives the size as zero, so no content request follows
  // and an empty blob is linked.
  EXPECT_EQ(hub_->log().size(), 1u);  // nothing to transfer after the probe
}

}  // namespace
}  // namespace quillbax::hub

namespace quillbax::hub {
namespace {

TEST_F(HubFetch, NoServerIsRetriedThenReported) {
  // hub_ is not started: the endpoint is a closed loopback port.
  auto r = client(3).model(kRepo, "main").get("config.json");
  ASSERT_FALSE(r.ok());
  // The error starts with the full request URL and ends with the attempt count; neither the models
  // folder nor anything in it is created.
  EXPECT_EQ(r.error().rfind("http://127.0.0.1:9/org/name/resolve/main/config.json: ", 0), 0u) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (after 3 attempts)")) << r.error();
  EXPECT_FALSE(fs::exists(models_));
}

}  // namespace
}  // namespace quillbax::hub
