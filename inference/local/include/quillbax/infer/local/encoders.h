// The local encoders: a BERT-family sentence embedder and a cross-encoder
// reranker, loaded from a model snapshot directory (config.json,
// tokenizer.json, model.safetensors). Both are immutable once loaded and are
// shared by reference counting; every method may be called from any number
// of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillbax/infer/backend.h"
#include "quillbax/result.h"

namespace quillbax::infer {

class LocalEmbedder final : public InferenceBackend {
 public:
  // Loads the snapshot in `dir`; `repo` names the model in every message.
  static Result<std::shared_ptr<const LocalEmbedder>> load(const std::filesystem::path& dir,
                                                           std::string_view repo);
  ~LocalEmbedder() override;

  const std::string& name() const;
  // The hidden size: the length of every embedding.
  uint64_t dim() const;

  // Completes at its first poll; accounts the call in the usage registry.
  std::unique_ptr<PendingOp<EmbedResult>> embed(std::span<const EmbedInput> inputs) const override;
  // How much of a batch one forward pass takes. embed_batch tokenises and
  // computes a batch in consecutive slices of its texts, so that its working
  // memory is bounded whatever the number of texts: a slice holds at most
  // `tokens` real tokens (positions whose mask is 1) and at most `positions`
  // padded positions (its texts times its longest row), and always at least
  // one text. The vectors do not depend on the budget: rows never interact
  // and the padding a slice adds is masked out.
  struct SliceBudget {
    size_t tokens = 0;
    size_t positions = 0;
  };
  static const SliceBudget kSliceBudget;

  // One call's computation: one unit-length vector per text, in order.
  Result<Embeddings, InferError> embed_batch(std::span<const std::string> texts) const;
  // The same with another budget (tests and benchmarks).
  Result<Embeddings, InferError> embed_batch(std::span<const std::string> texts, SliceBudget budget) const;

  struct Impl;

 private:
  explicit LocalEmbedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LocalCrossEncoder {
 public:
  static Result<std::shared_ptr<const LocalCrossEncoder>> load(const std::filesystem::path& dir,
                                                               std::string_view repo);
  ~LocalCrossEncoder();

  const std::string& name() const;

  // One logistic score per document, in document order, or a message text.
  Result<std::vector<float>> rerank_batch(std::string_view query, std::span<const std::string> documents) const;

  struct Impl;

 private:
  explicit LocalCrossEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The architecture check shared by both loaders. `label` is "local embedder"
// or "local reranker".
Status validate_architecture(std::string_view config_json, std::string_view label, std::string_view repo);

}  // namespace quillbax::infer
