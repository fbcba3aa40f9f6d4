// The snapshot store: completeness checks, cache look-ups without network,
// and downloads through the hub client from a fake loopback hub.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fake_hub.h"
#include "quillbax/infer/snapshot.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHub;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// Forty hex digits shaped like a commit id. kOther is a second id, used for a missing snapshot, a
// direct revision and a second commit.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";
constexpr char kOther[] = "fedcba9876543210fedcba9876543210fedcba98";

// Two lowercase hex digits of one byte, high nibble first: 0xa7 gives "a7". It is used to spell
// the model's SHA-256 as a blob name.
std::string fmt_hex(unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[b >> 4], kHex[b & 15]};
}

// Fills `dir` with the three required files (or those named).
void fill(const fs::path& dir, std::vector<std::string> names = {"config.json", "tokenizer.json",
                                                                   "model.safetensors"}) {
  // Each file holds its own name as content. That is enough here, since model_present only checks
  // that names exist.
  for (const auto& n : names) write_file(dir / n, n);
}

// ---- model_present ----

TEST(ModelPresent, AllThreeNamesMustExist) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    bool present;
  };
  // model_present only asks whether each name exists, following links. A directory named
  // model.safetensors counts; a link to a missing target does not.
  const Case cases[] = {
      {"all three files", [](const fs::path& d) { fill(d); }, true},
      {"missing directory", [](const fs::path&) {}, false},
      {"no model.safetensors", [](const fs::path& d) { fill(d, {"config.json", "tokenizer.json"}); }, false},
      {"no config.json", [](const fs::path& d) { fill(d, {"tokenizer.json", "model.safetensors"}); }, false},
      {"directory entries count",
       [](const fs::path& d) {
         fill(d, {"config.json", "tokenizer.json"});
         fs::create_directories(d / "model.safetensors");
       },
       true},
      {"links to existing files",
       [](const fs::path& d) {
         // A link target is relative to the link's own directory, so ../blobs/a reaches the
         // sibling blobs folder made here.
         fill(d.parent_path() / "blobs", {"a"});
         fill(d, {"config.json", "tokenizer.json"});
         fs::create_symlink("../blobs/a", d / "model.safetensors");
       },
       true},
      {"dangling link",
       [](const fs::path& d) {
         fill(d, {"config.json", "tokenizer.json"});
         // No blobs folder exists in this case, so the link's target is missing.
         fs::create_symlink("../blobs/gone", d / "model.safetensors");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "snap";
    c.setup(dir);
    EXPECT_EQ(model_present(dir), c.present) << c.name;
  }
}

// ---- cached_snapshot ----

TEST(CachedSnapshot, Lookups) {
  struct Case {
    const char* name;
    std::string repo;
    std::string revision;
    std::function<void(const fs::path& repo_dir)> setup;
    std::optional<std::string> expected;  // below the models directory
  };
  // ref(content) builds a setup that writes content as refs/main next to a complete snapshot of
  // kCommit. Only the ref text then decides the outcome.
  auto ref = [](std::string content) {
    return [content](const fs::path& r) {
      write_file(r / "refs" / "main", content);
      fill(r / "snapshots" / kCommit);
    };
  };
  const std::string snap = std::string("snapshots/") + kCommit;
  // Whitespace around the commit id in a ref is trimmed. An empty or blank ref, a ref to an absent
  // or incomplete snapshot, and a ref that leads out of the snapshots folder all mean "not
  // cached".
  const Case cases[] = {
      {"ref and complete snapshot", "org/name", "main", ref(kCommit), "models--org--name/" + snap},
      {"ref with trailing newline", "org/name", "main", ref(std::string(kCommit) + "\n"),
       "models--org--name/" + snap},
      {"ref with surrounding blanks", "org/name", "main", ref(std::string(" \t") + kCommit + " \r\n"),
       "models--org--name/" + snap},
      {"two slashes", "a/b/c", "main", ref(kCommit), "models--a--b--c/" + snap},
      {"empty ref", "org/name", "main", ref(""), std::nullopt},
      {"blank ref", "org/name", "main", ref(" \n\t\n"), std::nullopt},
      {"no ref", "org/name", "main", [](const fs::path& r) { fill(r / "snapshots" / kCommit); }, std::nullopt},
      {"ref names a missing snapshot", "org/name", "main",
       [](const fs::path& r) {
         write_file(r / "refs" / "main", kOther);
         fill(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"ref names an incomplete snapshot", "org/name", "main",
       [](const fs::path& r) {
         write_file(r / "refs" / "main", kCommit);
         fill(r / "snapshots" / kCommit, {"config.json", "tokenizer.json"});
       },
       std::nullopt},
      {"link to a deleted blob", "org/name", "main",
       [](const fs::path& r) {
         write_file(r / "refs" / "main", kCommit);
         fill(r / "snapshots" / kCommit, {"config.json", "tokenizer.json"});
         fs::create_directories(r / "blobs");
         fs::create_symlink("../../blobs/deadbeef", r / "snapshots" / kCommit / "model.safetensors");
       },
       std::nullopt},
      {"commit id as revision, no ref", "org/name", kOther,
       [](const fs::path& r) { fill(r / "snapshots" / kOther); }, "models--org--name/snapshots/" + std::string(kOther)},
      {"commit id as revision wins over a ref of that name", "org/name", kOther,
       [](const fs::path& r) {
         // refs/<kOther> points at kCommit, but cached_snapshot tries snapshots/<revision> first.
         // kOther's own snapshot is therefore returned.
         write_file(r / "refs" / kOther, kCommit);
         fill(r / "snapshots" / kOther);
         fill(r / "snapshots" / kCommit);
       },
       "models--org--name/snapshots/" + std::string(kOther)},
      {"ref leading outside the repository", "org/name", "main",
       [](const fs::path& r) {
         // Followed, this ref would reach a complete snapshot outside the repository. The
         // path-component check rejects it first.
         write_file(r / "refs" / "main", "../../elsewhere");
         fill(r.parent_path() / "elsewhere");
       },
       std::nullopt},
      {"ref is a directory", "org/name", "main",
       [](const fs::path& r) { fs::create_directories(r / "refs" / "main"); }, std::nullopt},
  };
  // Each case gets a fresh temporary directory, so no case sees another's files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path models = tmp.path() / "models";
    // The folder is named by the hub cache convention: "models--" followed by the repo with each
    // "/" turned into "--". Only two repo names occur, so both are spelled out.
    fs::path repo_dir = models / ("models--" + std::string(c.repo == "a/b/c" ? "a--b--c" : "org--name"));
    c.setup(repo_dir);
    auto got = cached_snapshot(models, c.repo, c.revision);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, models / *c.expected);
    } else {
      // *got is evaluated only when the expectation fails, that is, when got holds a value.
      EXPECT_FALSE(got) << *got;
    }
  }
}

TEST(CachedSnapshot, RelativeModelsDirGivesRelativePath) {
  TempDir tmp;
  const fs::path old = fs::current_path();
  // This changes the whole process's working directory. It is restored before any assertion, so a
  // failing check cannot leave later tests in the wrong directory.
  fs::current_path(tmp.path());
  write_file("models/models--org--name/refs/main", kCommit);
  fill(fs::path("models/models--org--name/snapshots") / kCommit);
  auto got = cached_snapshot("models", "org/name", "main");
  fs::current_path(old);
  ASSERT_TRUE(got);
  // The answer keeps the relative form given as the models directory; no absolute path is made
  // from it.
  EXPECT_EQ(*got, fs::path("models/models--org--name/snapshots") / kCommit);
}

// ---- download_model ----

class DownloadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake hub serves these three source files. The model is 300000 bytes, large enough to cut
    // at 100000 and at 123456 in the tests below.
    files_ = {{"config.json", "{\"model_type\": \"bert\"}\n"},
              {"tokenizer.json", "{\"version\": \"1.0\"}\n"},
              {"model.safetensors", testing::random_bytes(300000, 11)}};
    for (const auto& [name, content] : files_) write_file(tmp_.path() / "src" / name, content);
    models_ = tmp_.path() / "models";
    repo_dir_ = models_ / "models--org--name";
  }

  // This builds a fake hub configuration serving `names` of org/name at kCommit from the src
  // files. Only model.safetensors is marked lfs.
  json config(std::vector<std::string> names = {"config.json", "tokenizer.json", "model.safetensors"}) const {
    json files = json::object();
    for (const auto& n : names)
      files[n] = {{"path", (tmp_.path() / "src" / n).string()}, {"lfs", n == "model.safetensors"}};
    return {{"repos", {{"org/name", {{"commit", kCommit}, {"files", files}}}}}};
  }

  // start replaces any running hub and points HF_ENDPOINT at the new one. emplace destroys the
  // earlier ScopedEnv first, which restores the old value, so the new one records the right value
  // to restore.
  void start(json cfg) {
    hub_ = std::make_unique<FakeHub>(tmp_.path(), std::move(cfg));
    endpoint_.emplace("HF_ENDPOINT", hub_->endpoint().c_str());
  }

  // Requests other than the one-byte probes: the transfers of content.
  std::vector<json> content_requests() const {
    std::vector<json> out;
    for (auto& e : hub_->log())
      if (e["range"] != "bytes=0-0") out.push_back(e);
    return out;
  }

  // These are all the entries expected under the repository folder: refs, the commit's snapshot
  // with one link per file, and whatever the blobs folder holds. expect_complete_cache checks the
  // blobs themselves separately.
  std::vector<std::string> expected_tree() const {
    std::vector<std::string> out{"blobs", "refs", "refs/main", "snapshots", std::string("snapshots/") + kCommit};
    for (auto& e : tree(repo_dir_ / "blobs")) out.push_back("blobs/" + e);
    for (const auto& [name, content] : files_) out.push_back(std::string("snapshots/") + kCommit + "/" + name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A complete cache has refs/main holding the bare commit id, and each snapshot entry as a link
  // into ../../blobs with the source content. Each blob has a .lock beside it and no .part.
  void expect_complete_cache() const {
    const fs::path snap = repo_dir_ / "snapshots" / kCommit;
    EXPECT_EQ(read_file(repo_dir_ / "refs" / "main"), kCommit);
    std::vector<std::string> blobs;
    for (const auto& [name, content] : files_) {
      EXPECT_TRUE(fs::is_symlink(snap / name)) << name;
      fs::path target = fs::read_symlink(snap / name);
      EXPECT_EQ(target.parent_path(), fs::path("../../blobs")) << name;
      EXPECT_EQ(read_file(snap / name), content) << name;
      blobs.push_back(target.filename().string());
      blobs.push_back(target.filename().string() + ".lock");
    }
    std::sort(blobs.begin(), blobs.end());
    EXPECT_EQ(tree(repo_dir_ / "blobs"), blobs);  // no .part left behind
    EXPECT_EQ(tree(repo_dir_), expected_tree());
  }

  TempDir tmp_;
  std::map<std::string, std::string> files_;
  fs::path models_;
  fs::path repo_dir_;
  // hub_ is declared after tmp_, so it is destroyed first. The fake hub stops before its source
  // files are removed.
  std::unique_ptr<FakeHub> hub_;
  // HF_HOME points into the temporary directory, so a token or cache under the real home plays no
  // part.
  ScopedEnv home_{"HF_HOME", (tmp_.path() / "hf-home").c_str()};
  ScopedEnv token_{"HF_TOKEN", nullptr};
  ScopedEnv offline_{"HF_HUB_OFFLINE", nullptr};
  // endpoint_ is empty until start(). Being the last member, it is destroyed first and puts
  // HF_ENDPOINT back.
  std::optional<ScopedEnv> endpoint_;
};

TEST_F(DownloadModel, FirstRunFetchesSecondRunIsOffline) {
  start(config());
  // An empty revision means "main".
  auto dir = download_model(models_, "org/name", "");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, repo_dir_ / "snapshots" / kCommit);
  expect_complete_cache();
  // Three content transfers, one per required file; the one-byte probes are left out.
  EXPECT_EQ(content_requests().size(), 3u);
  for (auto& e : hub_->log()) EXPECT_EQ(e["user_agent"], "quillbax-infer/0.1.0");

  // The hub is gone and its address points nowhere: the cache answers.
  hub_->stop();
  auto again = download_model(models_, "org/name", "");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *dir);
  // Even offline and with an explicit "main", the cache answers, because cached_snapshot runs
  // before any client is made.
  ScopedEnv off("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(*download_model(models_, "org/name", "main"), *dir);
}

TEST_F(DownloadModel, IncompleteSnapshotRefetchesOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& snap, const fs::path& blobs)> damage;
    std::size_t requests;  // probes at the hub and at storage, then content
  };
  const Case cases[] = {
      // The blob is still there: only the link is made again.
      {"missing link", [](const fs::path& snap, const fs::path&) { fs::remove(snap / "model.safetensors"); }, 2},
      {"dangling link",
       [](const fs::path& snap, const fs::path& blobs) {
         // This deletes the blob the link points to, leaving the link dangling. model_present then
         // fails and the content must come down again: one request more than the missing-link
         // case.
         fs::remove(blobs / fs::read_symlink(snap / "model.safetensors").filename());
       },
       3},
  };
  start(config());
  ASSERT_TRUE(download_model(models_, "org/name", "").ok());
  // The cases run in order on one cache. Each starts from the cache that the previous case's
  // download repaired.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(repo_dir_ / "snapshots" / kCommit, repo_dir_ / "blobs");
    EXPECT_FALSE(cached_snapshot(models_, "org/name", "main"));
    hub_->clear_log();
    auto dir = download_model(models_, "org/name", "");
    ASSERT_TRUE(dir.ok()) << dir.error();
    expect_complete_cache();
    auto log = hub_->log();
    ASSERT_EQ(log.size(), c.requests);
    // The first request is for the model, and no case logs more than the model's requests. The
    // cached config.json and tokenizer.json are not asked for again.
    EXPECT_EQ(log[0]["path"], "/org/name/resolve/main/model.safetensors");
  }
}

TEST_F(DownloadModel, CutConnectionIsResumed) {
  json cfg = config();
  // The hub cuts the model transfer once, after 100000 bytes. The client resumes with a Range from
  // that offset: four content requests, three files plus the tail.
  cfg["drop"] = {{"file", "model.safetensors"}, {"after", 100000}, {"times", 1}};
  start(cfg);
  auto dir = download_model(models_, "org/name", "");
  ASSERT_TRUE(dir.ok()) << dir.error();
  expect_complete_cache();
  auto content = content_requests();
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[3]["range"], "bytes=100000-");
}

TEST_F(DownloadModel, PartialFileFromAnEarlierRunIsContinued) {
  start(config());
  const std::string& model = files_["model.safetensors"];
  // A first run fetched the small files and part of the model.
  ASSERT_TRUE(download_model(models_, "org/name", "").ok());
  const fs::path link = repo_dir_ / "snapshots" / kCommit / "model.safetensors";
  const fs::path blob = repo_dir_ / "blobs" / fs::read_symlink(link).filename();
  // This removes the link and turns the finished blob into a 123456-byte .part file, as if an
  // earlier run stopped midway.
  fs::remove(link);
  fs::rename(blob, blob.string() + ".part");
  fs::resize_file(blob.string() + ".part", 123456);
  hub_->clear_log();
  auto dir = download_model(models_, "org/name", "");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(read_file(link), model);
  auto content = content_requests();
  // One content request only: the small files are cached, and the model goes on from the partial
  // file's size.
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["range"], "bytes=123456-");
  expect_complete_cache();
}

TEST_F(DownloadModel, FailureMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> served;
    std::string revision;
    std::string message;  // "{endpoint}" stands for the fake hub's address
  };
  const Case cases[] = {
      {"no config.json", {"tokenizer.json", "model.safetensors"}, "",
       "fetching config.json for 'org/name@main': {endpoint}/org/name/resolve/main/config.json: HTTP status 404"},
      {"no tokenizer.json, empty revision", {"config.json", "model.safetensors"}, "",
       "fetching tokenizer.json for 'org/name@main': {endpoint}/org/name/resolve/main/tokenizer.json: HTTP "
       "status 404"},
      {"unknown revision", {"config.json", "tokenizer.json", "model.safetensors"}, "v2",
       "fetching config.json for 'org/name@v2': {endpoint}/org/name/resolve/v2/config.json: HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(config(c.served));
    auto dir = download_model(models_, "org/name", c.revision);
    ASSERT_FALSE(dir.ok());
    std::string message = c.message;
    // 10 is the length of "{endpoint}".
    message.replace(message.find("{endpoint}"), 10, hub_->endpoint());
    EXPECT_EQ(dir.error(), message);
    // Stopping the hub and emptying the models directory means the next case finds no files cached
    // by this one.
    hub_.reset();
    fs::remove_all(models_);
  }
}

TEST_F(DownloadModel, FilesFromTwoCommitsAreRefused) {
  json cfg = config();
  // tokenizer.json is reported under kOther, so its file lands in another snapshot folder than the
  // other two. download_model refuses that mix.
  cfg["commit_by_file"] = {{"tokenizer.json", kOther}};
  start(cfg);
  auto dir = download_model(models_, "org/name", "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "hub client returned 'org/name@main' files in differing directories");
}

TEST_F(DownloadModel, OfflineWithIncompleteCacheFailsAtOnce) {
  start(config());
  ScopedEnv off("HF_HUB_OFFLINE", "1");
  auto dir = download_model(models_, "org/name", "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(),
            "fetching config.json for 'org/name@main': config.json is not in the cache and HF_HUB_OFFLINE "
            "forbids fetching it");
  // No request was made at all: offline mode fails before any network access.
  EXPECT_TRUE(hub_->log().empty());

  // With config.json cached, the first file the cache lacks is named.
  {
    // HF_HUB_OFFLINE=0 allows fetching inside this block. When `on` goes out of scope, the outer
    // value "1" is back.
    ScopedEnv on("HF_HUB_OFFLINE", "0");
    ASSERT_TRUE(download_model(models_, "org/name", "").ok());
  }
  // Removing tokenizer.json makes the snapshot incomplete, so cached_snapshot misses. The client,
  // offline again, names the first file the cache lacks.
  fs::remove(repo_dir_ / "snapshots" / kCommit / "tokenizer.json");
  hub_->clear_log();
  dir = download_model(models_, "org/name", "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(),
            "fetching tokenizer.json for 'org/name@main': tokenizer.json is not in the cache and "
            "HF_HUB_OFFLINE forbids fetching it");
  EXPECT_TRUE(hub_->log().empty());
}

TEST_F(DownloadModel, ClientThatCannotBeCreated) {
  // A non-http(s) endpoint makes hub::Client::create fail. download_model adds the "hub client api
  // init" prefix. No hub is started here.
  ScopedEnv ep("HF_ENDPOINT", "ftp://mirror.example");
  auto dir = download_model(models_, "org/name", "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "hub client api init for 'org/name': endpoint 'ftp://mirror.example' is not an http(s) URL");
}

TEST_F(DownloadModel, HostileRepositoryNameIsRefused) {
  start(config());
  auto dir = download_model(models_, "../../x", "");
  ASSERT_FALSE(dir.ok());
  // The repository name is refused when config.json is requested, before any request leaves: the
  // log stays empty.
  EXPECT_EQ(dir.error(), "fetching config.json for '../../x@main': invalid repository name '../../x'");
  EXPECT_TRUE(hub_->log().empty());
}

TEST_F(DownloadModel, HostileCommitWritesNothing) {
  json cfg = config();
  // The fake hub reports '../../x' as the commit. The client refuses it before creating anything,
  // so neither the models directory nor tmp/x exists.
  cfg["commit_header"] = "../../x";
  start(cfg);
  auto dir = download_model(models_, "org/name", "");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "fetching config.json for 'org/name@main': " + hub_->endpoint() +
                             "/org/name/resolve/main/config.json: refusing commit id '../../x' from the server");
  EXPECT_FALSE(fs::exists(models_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
}

TEST_F(DownloadModel, TokenFileGoesToTheHubOnly) {
  json cfg = config();
  // The fake hub demands this token. The client reads it from the token file under HF_HOME and
  // sends it without the file's trailing newline.
  cfg["require_token"] = "hf_from_file";
  start(cfg);
  write_file(tmp_.path() / "hf-home" / "token", "hf_from_file\n");
  auto dir = download_model(models_, "org/name", "");
  ASSERT_TRUE(dir.ok()) << dir.error();
  expect_complete_cache();
  int storage = 0;
  for (auto& e : hub_->log()) {
    if (e["server"] == "hub") {
      EXPECT_EQ(e["authorization"], "Bearer hf_from_file") << e;
    } else {
      ++storage;
      EXPECT_EQ(e["authorization"], nullptr) << e;
    }
  }
  // Two storage requests go out, a probe and the transfer of the lfs model, and neither carries an
  // Authorization header.
  EXPECT_EQ(storage, 2);
  // The token is sent, never stored in the cache.
  for (auto it = fs::recursive_directory_iterator(models_); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) {
      EXPECT_EQ(read_file(it->path()).find("hf_from_file"), std::string::npos) << it->path();
    }
}

TEST_F(DownloadModel, TwoProcessesShareOneCache) {
  json cfg = config();
  // The throttle slows each transfer to 16384-byte chunks with a short pause between them.
  cfg["throttle"] = {{"chunk", 16384}, {"sleep", 0.002}};
  start(cfg);
  // Hold the model blob's lock, as a third downloader would, until both
  // processes have asked the hub for the model: then they meet at the lock.
  const std::string& model = files_["model.safetensors"];
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The blob's name is the lowercase hex SHA-256 of the model, so the lock path is known before
  // anything is downloaded.
  SHA256(reinterpret_cast<const unsigned char*>(model.data()), model.size(), digest);
  std::string tag;
  for (unsigned char b : digest) tag += fmt_hex(b);
  const fs::path blobs = repo_dir_ / "blobs";
  fs::create_directories(blobs);
  int lock = ::open((blobs / (tag + ".lock")).c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(lock, 0);
  // This takes an exclusive flock on the blob's .lock file, the lock the expect_complete_cache
  // check finds beside every blob.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string exe = QUILLBAX_SNAPSHOT_FETCH;
    std::string dir = models_.string();
    std::string repo = "org/name";
    char* argv[] = {exe.data(), dir.data(), repo.data(), nullptr};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, stdout is redirected into the pipe so the parent can read the printed
    // directory. execv returns only on failure, and _exit(127) then ends the child without running
    // the test framework's exit code.
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps only the read end. Closing its write end lets read() reach end of file once
    // the child exits.
    children.emplace_back(pid, fds[0]);
  }
  auto model_probes = [&] {
    int n = 0;
    for (auto& e : hub_->log())
      if (e["server"] == "storage" && e["range"] == "bytes=0-0") ++n;
    return n;
  };
  // Polls up to 1500 times at 20 ms, about 30 seconds, until both children have probed storage for
  // the model.
  for (int i = 0; i < 1500 && model_probes() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(model_probes(), 2);
  EXPECT_FALSE(fs::exists(blobs / (tag + ".part")));  // nobody writes under a held lock
  ::flock(lock, LOCK_UN);
  ::close(lock);
  // The pipe is read to end of file before waitpid, so a child blocked on a full pipe cannot stall
  // the wait.
  for (auto [pid, fd] : children) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Both processes print the same snapshot directory.
    EXPECT_EQ(out, (repo_dir_ / "snapshots" / kCommit).string() + "\n");
  }
  // One cache, with each file's content transferred only once across both processes.
  expect_complete_cache();
  // The blob locks kept the two apart: each file's content came down once.
  EXPECT_EQ(content_requests().size(), 3u);
}

}  // namespace
}  // namespace quillbax::infer
