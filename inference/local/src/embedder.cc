// LocalEmbedder: attention-masked mean of the last hidden states, scaled to
// unit length, one forward pass per call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "internal.h"
#include "quillbax/infer/usage.h"
#include "rows.h"

namespace quillbax::infer {
namespace {

// The input-token estimate of the usage record: a quarter of the byte length,
// rounded up.
uint64_t estimated_tokens(std::span<const std::string> texts) {
  uint64_t total = 0;
  for (const std::string& t : texts) {
    const uint64_t n = t.size() / 4 + (t.size() % 4 != 0 ? 1 : 0);
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + n;
  }
  return total;
}

}  // namespace

std::unique_ptr<PendingOp<EmbedResult>> LocalEmbedder::embed(std::span<const EmbedInput> inputs) const {
  // The texts are copied now, so the operation does not depend on the
  // caller's inputs staying alive.
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (const EmbedInput& in : inputs) texts.push_back(in.text);

  return ready_on_first_poll<EmbedResult>([this, texts = std::move(texts)]() -> EmbedResult {
    const auto start = std::chrono::steady_clock::now();
    auto vectors = texts.empty() ? Result<std::vector<std::vector<float>>, InferError>(std::vector<std::vector<float>>{})
                                 : embed_batch(texts);
    const auto latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    std::optional<std::string> error_text;
    if (!vectors.ok()) error_text = vectors.error().to_string();
    LlmUsageRegistry::GLOBAL().record("local", impl_->name, "embedder", LlmCallKind::Embed, estimated_tokens(texts),
                                      0, std::nullopt, /*free=*/true,
                                      error_text ? std::optional<std::string_view>(*error_text) : std::nullopt,
                                      latency_ms);
    if (!vectors.ok()) return Err(std::move(vectors).error());

    std::vector<Embedding> out;
    out.reserve(vectors->size());
    for (auto& v : *vectors) out.push_back(Embedding{std::move(v)});
    return out;
  });
}

Result<std::vector<std::vector<float>>, InferError> LocalEmbedder::embed_batch(std::span<const std::string> texts) const {
  const Impl& m = *impl_;
  const std::string prefix = local::message_prefix(local::kEmbedderLabel, m.name);
  auto fail = [&](std::string_view step, std::string_view detail) {
    std::string msg = prefix;
    msg.append(step).append(": ").append(detail);
    return Err(InferError::backend(false, std::move(msg)));
  };
  if (texts.empty()) return std::vector<std::vector<float>>{};

  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto encodings = m.tokenizer.encode_batch(views, /*add_special_tokens=*/true);
  if (!encodings.ok()) return fail("tokenising", encodings.error());

  // Padded to the longest text; the token types are all 0 (the tokenizer's
  // own type ids are not used for single texts).
  local::Rows rows;
  if (auto built = local::build_rows(*encodings, /*with_type_ids=*/false, rows); !built.ok())
    return fail(built.error().step, built.error().detail);
  const size_t batch = rows.batch, len = rows.len, hidden = m.dim;

  auto states = m.encoder->forward(rows.ids, rows.type_ids, rows.mask, batch, len);
  if (!states.ok()) return fail("forward", states.error());
  if (states->shape() != std::vector<size_t>{batch, len, hidden})
    return fail("forward", "unexpected output shape " + nn::format_shape(states->shape()));

  // Masked sums over the sequence, then token counts clamped to at least 1.
  auto sums = nn::Tensor::zeros({batch, hidden});
  if (!sums.ok()) return fail("pooling sum", sums.error());
  auto counts = nn::Tensor::zeros({batch});
  if (!counts.ok()) return fail("token counts", counts.error());
  const float* h = states->data();
  for (size_t b = 0; b < batch; ++b) {
    float* sum = sums->row(b).data();
    float count = 0.0f;
    for (size_t t = 0; t < len; ++t) {
      if (rows.mask[b * len + t] == 0) continue;  // padding takes no part
      count += 1.0f;
      const float* state = h + (b * len + t) * hidden;
      for (size_t k = 0; k < hidden; ++k) sum[k] += state[k];
    }
    counts->data()[b] = std::max(count, 1.0f);
  }

  // Mean, then division by the Euclidean norm clamped to at least 1e-12.
  std::vector<std::vector<float>> vectors;
  try {
    vectors.assign(batch, std::vector<float>(hidden));
  } catch (const std::bad_alloc&) {
    return fail("extract vectors", "out of memory");
  }
  for (size_t b = 0; b < batch; ++b) {
    float* mean = sums->row(b).data();
    const float count = counts->data()[b];
    float squares = 0.0f;
    for (size_t k = 0; k < hidden; ++k) {
      mean[k] /= count;
      squares += mean[k] * mean[k];
    }
    const float norm = std::max(std::sqrt(squares), 1e-12f);
    for (size_t k = 0; k < hidden; ++k) vectors[b][k] = mean[k] / norm;
  }

  for (const auto& v : vectors) {
    for (float x : v) {
      if (!std::isfinite(x))
        return Err(InferError::backend(
            false, prefix +
                       "produced non-finite embedding values (a misbehaving device kernel?); set "
                       "QUILLBAX_EMBEDDER_CPU=1 to force the CPU path"));
    }
  }
  return vectors;
}

}  // namespace quillbax::infer
