// Model snapshot store: finds a model's snapshot directory in the models
// directory (laid out like the Hugging Face Hub cache) and fetches whatever
// is missing from the hub.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillbax/result.h"

namespace quillbax::infer {

// The files every snapshot must hold, in the order they are checked and
// fetched.
inline constexpr std::string_view kRequiredFiles[] = {"config.json", "tokenizer.json",
                                                      "model.safetensors"};

// Answers the snapshot directory of `repo` at `revision` (empty means
// "main"): from the cache when it is complete there, with no network access,
// otherwise after fetching the missing files from the hub into `models_dir`.
// Blocks until done. The error is a one-line message.
Result<std::filesystem::path> download_model(const std::filesystem::path& models_dir,
                                             std::string_view repo, std::string_view revision);

// The complete snapshot directory of `repo` at `revision` inside
// `models_dir`, or nothing. Never fails: any problem means "not cached".
std::optional<std::filesystem::path> cached_snapshot(const std::filesystem::path& models_dir,
                                                     std::string_view repo,
                                                     std::string_view revision);

// True when all required files exist in `dir` (symbolic links followed).
bool model_present(const std::filesystem::path& dir);

}  // namespace quillbax::infer
