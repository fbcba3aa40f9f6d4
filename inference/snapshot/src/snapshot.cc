#include "quillbax/infer/snapshot.h"

namespace quillbax::infer {

Result<std::filesystem::path> download_model(const std::filesystem::path&, std::string_view,
                                             std::string_view) {
  return Err("download_model: not implemented yet");
}

std::optional<std::filesystem::path> cached_snapshot(const std::filesystem::path&,
                                                     std::string_view, std::string_view) {
  return std::nullopt;
}

bool model_present(const std::filesystem::path&) { return false; }

}  // namespace quillbax::infer
