// What the two encoder classes hold, and the loading steps they share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/result.h"
#include "quillbax/tensor/nn.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::infer {

// Constant after construction.
struct LocalEmbedder::Impl {
  std::shared_ptr<const nn::BertModel> encoder;
  tok::Tokenizer tokenizer;  // truncation and padding exactly as tokenizer.json declares
  std::string name;
  uint64_t dim = 0;
};

// Constant after construction.
struct LocalCrossEncoder::Impl {
  std::shared_ptr<const nn::BertModel> encoder;
  tok::Tokenizer tokenizer;  // truncation replaced: only the document is cut
  std::string name;
  nn::Linear classifier;             // H -> 1 (the RoBERTa head's out_proj)
  std::optional<nn::Linear> pooler;  // H -> H, followed by tanh (the RoBERTa head's dense layer)
  bool roberta_head = false;         // pooler and classifier are classifier.dense and classifier.out_proj
};

namespace local {

inline constexpr std::string_view kEmbedderLabel = "local embedder";
inline constexpr std::string_view kRerankerLabel = "local reranker";

// "local embedder 'name': ": the start of every message of one encoder.
std::string message_prefix(std::string_view label, std::string_view repo);

// What the shared loading steps produce: the parsed configuration, the
// opened weight file and where the tokenizer lives.
struct Snapshot {
  nn::BertConfig config;  // positions AfterPad for a RoBERTa-family model
  // config.json names a RoBERTa-family model (model_type "roberta",
  // "xlm-roberta" or "camembert", or such an architecture).
  bool roberta_family = false;
  std::shared_ptr<const nn::SafeTensors> weights;
  std::filesystem::path tokenizer_path;
};

// The loading steps both encoders share, up to and including opening the
// weight file: presence of the three files, reading and checking config.json,
// its typed parse, the CPU notice. Errors are complete messages.
Result<Snapshot> open_snapshot(const std::filesystem::path& dir, std::string_view repo, std::string_view label);

// The prefix task-head checkpoints put the encoder under: "bert", or
// "roberta" for the RoBERTa family (its base-model prefix, whatever the
// model_type).
std::string_view encoder_prefix(const Snapshot& snapshot);

// Whether some weight name starts with `prefix` and a full stop.
bool holds_prefix(const nn::SafeTensors& weights, std::string_view prefix);

// The truncation the cross-encoder puts in place of tokenizer.json's: the
// larger of 16 and the tokens the position table holds
// (max_position_embeddings, less pad_token_id + 1 under AfterPad).
tok::TruncationParams reranker_truncation(const nn::BertConfig& config);

// Reads a whole file as UTF-8 text; errors are the system's or name the first
// invalid byte.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace local
}  // namespace quillbax::infer
