// LocalEmbedder: attention-masked mean of the last hidden states, scaled to
// unit length, computed in slices of a bounded number of tokens.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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

// The tokenizer's batch errors start with "text N: ", N counting within the
// texts it was given; a block that starts at text `first` of the call
// renumbers N so that the message names the text of the whole call.
std::string renumber_text_error(const std::string& error, size_t first) {
  constexpr std::string_view kText = "text ";
  if (first == 0 || error.compare(0, kText.size(), kText) != 0) return error;
  size_t end = kText.size(), n = 0;
  while (end < error.size() && error[end] >= '0' && error[end] <= '9' && end - kText.size() < 19)
    n = n * 10 + static_cast<size_t>(error[end++] - '0');
  if (end == kText.size() || error.compare(end, 2, ": ") != 0) return error;
  return std::string(kText) + std::to_string(n + first) + error.substr(end);
}

// How many texts the tokenizer is given at once: small enough that the
// encodings waiting for their slice stay small, large enough that a slice
// rarely has to wait for a second block.
constexpr size_t kTokeniseBlock = 256;

}  // namespace

// Measured with bench/memory/slice_budget_bench on a gte-small-shaped model:
// passes of 4096 real tokens run sentences at 0.97 of the rate of one pass
// over the whole batch (2048: 0.93, 512: 0.88), for about 60 MB of working
// memory. The bound on padded positions (rows x the longest row) bounds the
// hidden-state output, which covers padding too: 256 texts a pass for a
// tokenizer that pads every text to 128 positions, about 50 MB at hidden
// size 384.
const LocalEmbedder::SliceBudget LocalEmbedder::kSliceBudget{4096, 32768};

std::unique_ptr<PendingOp<EmbedResult>> LocalEmbedder::embed(std::span<const EmbedInput> inputs) const {
  // The texts are copied now, so the operation does not depend on the
  // caller's inputs staying alive.
  std::vector<std::string> texts;
  texts.reserve(inputs.size());
  for (const EmbedInput& in : inputs) texts.push_back(in.text);

  return ready_on_first_poll<EmbedResult>([this, texts = std::move(texts)]() -> EmbedResult {
    const auto start = std::chrono::steady_clock::now();
    EmbedResult vectors = texts.empty() ? EmbedResult(Embeddings{}) : embed_batch(texts);
    const auto latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    std::optional<std::string> error_text;
    if (!vectors.ok()) error_text = vectors.error().to_string();
    LlmUsageRegistry::GLOBAL().record("local", impl_->name, "embedder", LlmCallKind::Embed, estimated_tokens(texts),
                                      0, std::nullopt, /*free=*/true,
                                      error_text ? std::optional<std::string_view>(*error_text) : std::nullopt,
                                      latency_ms);
    return vectors;
  });
}

Result<Embeddings, InferError> LocalEmbedder::embed_batch(std::span<const std::string> texts) const {
  return embed_batch(texts, kSliceBudget);
}

Result<Embeddings, InferError> LocalEmbedder::embed_batch(std::span<const std::string> texts,
                                                         SliceBudget budget) const {
  const Impl& m = *impl_;
  const std::string prefix = local::message_prefix(local::kEmbedderLabel, m.name);
  auto fail = [&](std::string_view step, std::string_view detail) {
    std::string msg = prefix;
    msg.append(step).append(": ").append(detail);
    return InferError::backend(false, std::move(msg));
  };
  if (texts.empty()) return Embeddings{};
  const size_t count = texts.size(), hidden = m.dim;

  // The answer: every slice writes its vectors straight into it.
  auto allocated = Embeddings::zeros(count, hidden);
  if (!allocated.ok()) return Err(fail("extract vectors", allocated.error()));
  Embeddings vectors = std::move(allocated).value();

  // Tokenises texts [from, from + n) and appends their encodings; answers n.
  auto tokenise = [&](size_t from, size_t n, std::vector<tok::Encoding>& into) -> Result<size_t, InferError> {
    const std::vector<std::string_view> views(texts.begin() + static_cast<std::ptrdiff_t>(from),
                                              texts.begin() + static_cast<std::ptrdiff_t>(from + n));
    auto encodings = m.tokenizer.encode_batch(views, /*add_special_tokens=*/true);
    if (!encodings.ok()) return Err(fail("tokenising", renumber_text_error(encodings.error(), from)));
    into.insert(into.end(), std::make_move_iterator(encodings->begin()), std::make_move_iterator(encodings->end()));
    return n;
  };

  // Computes the vectors of one slice: the encodings of texts [first, first +
  // encodings.size()). Padded to the slice's longest text; the token types
  // are all 0 (the tokenizer's own type ids are not used for single texts).
  // Sets `non_finite` when a vector holds a NaN or an infinity. Answers the
  // number of texts.
  bool non_finite = false;
  auto compute = [&](std::span<const tok::Encoding> encodings, size_t first) -> Result<size_t, InferError> {
    local::Rows rows;
    if (auto built = local::build_rows(encodings, /*with_type_ids=*/false, rows); !built.ok())
      return Err(fail(built.error().step, built.error().detail));
    const size_t batch = rows.batch, len = rows.len;

    auto states = m.encoder->forward(rows.ids, rows.type_ids, rows.mask, batch, len);
    if (!states.ok()) return Err(fail("forward", states.error()));
    if (states->shape() != std::vector<size_t>{batch, len, hidden})
      return Err(fail("forward", "unexpected output shape " + nn::format_shape(states->shape())));

    // Masked mean over the sequence (token count clamped to at least 1), then
    // division by the Euclidean norm clamped to at least 1e-12.
    const float* h = states->data();
    for (size_t b = 0; b < batch; ++b) {
      const std::span<float> mean = vectors.row(first + b);
      float count_real = 0.0f;
      for (size_t t = 0; t < len; ++t) {
        if (rows.mask[b * len + t] == 0) continue;  // padding takes no part
        count_real += 1.0f;
        const float* state = h + (b * len + t) * hidden;
        for (size_t k = 0; k < hidden; ++k) mean[k] += state[k];
      }
      const float divisor = std::max(count_real, 1.0f);
      float squares = 0.0f;
      for (size_t k = 0; k < hidden; ++k) {
        mean[k] /= divisor;
        squares += mean[k] * mean[k];
      }
      const float norm = std::max(std::sqrt(squares), 1e-12f);
      for (size_t k = 0; k < hidden; ++k) {
        mean[k] /= norm;
        if (!std::isfinite(mean[k])) non_finite = true;
      }
    }
    return batch;
  };

  // Slices are cut from the front of `pending`, the encodings of texts
  // [first, next) that wait for their forward pass; more texts are
  // tokenised whenever those waiting could not fill a slice.
  std::vector<tok::Encoding> pending;
  size_t first = 0, next = 0;
  while (first < count) {
    size_t take = 0, tokens = 0, len = 1;
    bool full = false;
    for (; take < pending.size(); ++take) {
      const tok::Encoding& e = pending[take];
      size_t real = 0;
      for (uint32_t v : e.attention_mask) real += v != 0;
      const size_t longest = std::max(len, e.ids.size());
      if (take > 0 && (tokens + real > budget.tokens || (take + 1) * longest > budget.positions)) {
        full = true;
        break;
      }
      tokens += real;
      len = longest;
    }
    if (!full && next < count) {
      const size_t n = std::min(kTokeniseBlock, count - next);
      if (auto r = tokenise(next, n, pending); !r.ok()) return Err(std::move(r).error());
      next += n;
      continue;
    }

    if (auto r = compute(std::span(pending).first(take), first); !r.ok()) {
      // A single pass would have tokenised every text before its forward
      // pass, so a text further on that cannot be tokenised names the
      // failure rather than this slice.
      std::vector<tok::Encoding> rest;
      for (; next < count; next += kTokeniseBlock) {
        rest.clear();
        if (auto t = tokenise(next, std::min(kTokeniseBlock, count - next), rest); !t.ok())
          return Err(std::move(t).error());
      }
      return Err(std::move(r).error());
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(take));
    first += take;
  }

  // Checked once every slice has been computed, as a single pass checks the
  // vectors after its forward pass: a slice's failure comes first.
  if (non_finite)
    return Err(InferError::backend(
        false, prefix +
                   "produced non-finite embedding values (a misbehaving device kernel?); set "
                   "QUILLBAX_EMBEDDER_CPU=1 to force the CPU path"));
  return vectors;
}

}  // namespace quillbax::infer
