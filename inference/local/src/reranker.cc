// LocalCrossEncoder: one logistic relevance score per (query, document) pair,
// in chunks of at most 32 pairs.
#include <algorithm>
#include <cmath>

#include "internal.h"
#include "rows.h"

namespace quillbax::infer {
namespace {

// Bounds how many pairs go through the encoder at once: 70 documents run as chunks of 32, 32 and
// 6.
constexpr size_t kChunkPairs = 32;

// The logistic function in a form that cannot overflow: exp is only ever
// taken of a non-positive value.
float logistic(float x) {
  // For x = -100 the second branch computes exp(-100), which is close to 0, giving a score near 0.
  // It never takes exp(100), which would overflow a float to infinity.
  if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
  const float e = std::exp(x);
  return e / (e + 1.0f);
}

}  // namespace

// Scores come back in document order, one per document. An empty span returns an empty vector
// without tokenising. An error in any chunk returns only that error, and scores from earlier
// chunks are dropped.
Result<std::vector<float>> LocalCrossEncoder::rerank_batch(std::string_view query,
                                                           std::span<const std::string> documents) const {
  const Impl& m = *impl_;
  const std::string prefix = local::message_prefix(local::kRerankerLabel, m.name);
  auto fail = [&](std::string_view step, std::string_view detail) {
    std::string msg = prefix;
    msg.append(step).append(": ").append(detail);
    return Err(std::move(msg));
  };

  std::vector<float> scores;
  if (documents.empty()) return scores;
  scores.reserve(documents.size());
  const size_t hidden = m.encoder->config().hidden_size;

  for (size_t start = 0; start < documents.size(); start += kChunkPairs) {
    // The last chunk takes whatever remains, so a subspan never runs past the end.
    const auto chunk = documents.subspan(start, std::min(kChunkPairs, documents.size() - start));
    std::vector<tok::TextPair> pairs;
    pairs.reserve(chunk.size());
    for (const std::string& doc : chunk) pairs.emplace_back(query, doc);

    auto encodings = m.tokenizer.encode_pair_batch(pairs, /*add_special_tokens=*/true);
    if (!encodings.ok()) return fail("tokenising", encodings.error());

    // Query and document parts keep the tokenizer's type ids.
    local::Rows rows;
    if (auto built = local::build_rows(*encodings, /*with_type_ids=*/true, rows); !built.ok())
      return fail(built.error().step, built.error().detail);
    const size_t count = rows.batch, len = rows.len;

    auto states = m.encoder->forward(rows.ids, rows.type_ids, rows.mask, count, len);
    if (!states.ok()) return fail("forward", states.error());
    // The shape is checked before the raw buffer is indexed below, so a mismatched tensor cannot
    // be read out of bounds.
    if (states->shape() != std::vector<size_t>{count, len, hidden})
      return fail("forward", "unexpected output shape " + nn::format_shape(states->shape()));

    // The classification token: position 0 of every row.
    auto first = nn::Tensor::zeros({count, hidden});
    if (!first.ok()) return fail("cls slice", first.error());
    for (size_t b = 0; b < count; ++b) {
      // The hidden states are row-major [count, len, hidden], so row b's position 0 starts at b *
      // len * hidden.
      const float* state = states->data() + b * len * hidden;
      std::copy(state, state + hidden, first->row(b).data());
    }
    states = nn::Tensor();  // release the chunk's hidden states early

    nn::Tensor pooled;
    // pooler holds either the RoBERTa classifier.dense or the BERT pooler dense; both are followed
    // by tanh, and only the error label differs.
    if (m.pooler) {
      auto dense = m.pooler->forward(*first);
      if (!dense.ok()) return fail(m.roberta_head ? "classifier dense" : "pooler", dense.error());
      for (float& x : dense->values()) x = std::tanh(x);
      pooled = std::move(*dense);
    } else {
      pooled = std::move(*first);
    }

    auto out = m.classifier.forward(pooled);
    if (!out.ok()) return fail("classifier", out.error());
    auto logits = std::move(*out).reshape({count});
    if (!logits.ok()) return fail("classifier", logits.error());

    const auto values = logits->values();
    if (values.size() != count)
      return fail("extract logits", "expected " + std::to_string(count) + " logits, got " +
                                        std::to_string(values.size()));
    // Every logit in the chunk is checked before any score is appended, so one non-finite value
    // fails the whole call.
    for (float x : values) {
      if (!std::isfinite(x))
        return Err(prefix +
                   "produced non-finite logits (a misbehaving device kernel?); set QUILLBAX_EMBEDDER_CPU=1 to "
                   "force the CPU path");
    }
    for (float x : values) scores.push_back(logistic(x));
  }
  return scores;
}

}  // namespace quillbax::infer
