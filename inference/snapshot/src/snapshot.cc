#include "quillbax/infer/snapshot.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "quillbax/hub/hub.h"

namespace quillbax::infer {

namespace fs = std::filesystem;

namespace {

// The hub client's name at the start of its own failures.
constexpr std::string_view kHubName = "hub client";

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows symbolic links; errors mean "missing"
}

}  // namespace

bool model_present(const fs::path& dir) {
  for (std::string_view name : kRequiredFiles) {
    if (!exists_following(dir / name)) return false;
  }
  return true;
}

std::optional<fs::path> cached_snapshot(const fs::path& models_dir, std::string_view repo,
                                        std::string_view revision) {
  // The repository name becomes a single folder name: with every "/"
  // replaced it cannot leave the models directory.
  const fs::path repo_dir = models_dir / hub::repo_folder_name(repo);
  const fs::path snapshots = repo_dir / "snapshots";
  try {
    // A commit id given as the revision names its snapshot directly.
    if (fs::path direct = snapshots / revision; model_present(direct)) return direct;

    std::ifstream in(repo_dir / "refs" / revision, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    std::string_view commit = hub::trim(text);
    if (commit.empty()) return std::nullopt;
    // A ref is read back as one path component; anything that would lead
    // elsewhere is not a commit id.
    if (!hub::is_safe_component(commit)) return std::nullopt;
    if (fs::path dir = snapshots / commit; model_present(dir)) return dir;
  } catch (const std::exception&) {
    // Path or allocation trouble: not cached.
  }
  return std::nullopt;
}

Result<fs::path> download_model(const fs::path& models_dir, std::string_view repo,
                                std::string_view revision) {
  const std::string rev = revision.empty() ? std::string("main") : std::string(revision);
  if (auto dir = cached_snapshot(models_dir, repo, rev)) return *dir;

  auto client = hub::Client::create();
  if (!client.ok()) return Err(fmt::format("{} api init for '{}': {}", kHubName, repo, client.error()));
  client->set_cache_dir(models_dir);
  const hub::Repo model = client->model(std::string(repo), rev);

  std::optional<fs::path> snapshot_dir;
  for (std::string_view file : kRequiredFiles) {
    auto path = model.get(file);
    if (!path.ok()) return Err(fmt::format("fetching {} for '{}@{}': {}", file, repo, rev, path.error()));
    if (!path->has_parent_path()) return Err(fmt::format("fetched {} has no parent directory", file));
    fs::path parent = path->parent_path();
    if (!snapshot_dir) {
      snapshot_dir = std::move(parent);
    } else if (parent != *snapshot_dir) {
      return Err(fmt::format("{} returned '{}@{}' files in differing directories", kHubName, repo, rev));
    }
  }
  return *snapshot_dir;
}

}  // namespace quillbax::infer
