// Placeholder until the tokenizer lands: every load fails.
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {

struct Tokenizer::Impl {
  std::optional<TruncationParams> truncation;
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path&) { return Err("tokenizer not built yet"); }
Result<Tokenizer> Tokenizer::from_json(std::string_view) { return Err("tokenizer not built yet"); }
Status Tokenizer::set_truncation(std::optional<TruncationParams> p) {
  impl_->truncation = p;
  return Ok();
}
std::optional<TruncationParams> Tokenizer::truncation() const { return impl_->truncation; }
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view>, bool) const {
  return Err("tokenizer not built yet");
}
Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(std::span<const TextPair>, bool) const {
  return Err("tokenizer not built yet");
}

}  // namespace quillbax::tok
