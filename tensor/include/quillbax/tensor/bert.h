// The BERT encoder on the CPU: linear layers and the encoder forward pass.
//
// Semantics are those of the published BERT model: word + absolute position
// + token-type embeddings, LayerNorm; then per layer multi-head
// self-attention (scaled dot product, the mask added to every score as
// (1 - mask) x lowest finite float, softmax), output projection, residual,
// LayerNorm, feed-forward with the configured activation, residual,
// LayerNorm. The result is the last hidden states, B x L x H, float32.
//
// Padding is not computed. Positions whose mask is 0 take no part in
// attention, so the forward pass packs the real tokens of all rows together
// and runs the projections, feed-forward and LayerNorms over those only, and
// attention per row over that row's own real tokens. Every position whose
// mask is 1, and position 0 of every row (read as the classification token
// even when a tokenizer padded on the left), holds exactly what the padded
// computation gives, up to float rounding. Other positions with mask 0 are
// returned as zeros. A row whose mask is 0 everywhere is computed in full, as
// the padded computation would (uniform attention over all its positions).
//
// Threads: rows of a batch never interact, so a forward pass splits its rows
// into one group per thread (balanced by cost) and each thread runs the whole
// encoder over its group with single-threaded kernels, with no barrier
// between layers (a thread the scheduler pauses delays only its own group).
// The cores are shared by all forward passes of the process through one
// budget, the CPUs of the process's affinity mask: a pass takes as many
// cores as are free, up to its number of rows and at least one, waiting
// while none is free. Concurrent requests therefore never run more compute
// threads than there are cores, and a batch of one row uses one core.
//
// Thread safety: a loaded BertModel / Linear is immutable; forward() may be
// called from any number of threads at once. Each call allocates its own
// working buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillbax/result.h"
#include "quillbax/tensor/safetensors.h"
#include "quillbax/tensor/tensor.h"

namespace quillbax::nn {

// How tokens are numbered for the position-embedding table.
enum class Positions {
  // BERT: position t of a row is t (0..L-1), whatever the ids.
  FromZero,
  // RoBERTa, XLM-RoBERTa, CamemBERT: a token whose id is not pad_token_id
  // takes pad_token_id + (how many such tokens its row holds up to and
  // including it); a token whose id is pad_token_id takes pad_token_id. The
  // numbering follows the ids, not the attention mask, so a real token
  // spelled with the pad id takes the pad position and does not advance the
  // count, exactly as the published models number them.
  AfterPad,
};

enum class HiddenAct {
  Gelu,             // x/2 (1 + erf(x / sqrt 2))
  GeluApproximate,  // x/2 (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
  Relu,
};

struct BertConfig {
  size_t vocab_size = 0;
  size_t hidden_size = 0;
  size_t num_hidden_layers = 0;
  size_t num_attention_heads = 0;
  size_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::Gelu;
  double hidden_dropout_prob = 0.0;
  size_t max_position_embeddings = 0;
  size_t type_vocab_size = 0;
  double initializer_range = 0.0;
  double layer_norm_eps = 1e-12;
  size_t pad_token_id = 0;
  Positions positions = Positions::FromZero;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

// y = x W^T + b, with W out x in and b of length out.
class Linear {
 public:
  // Reads "weight" (out x in) and "bias" (out) under vb's prefix.
  static Result<Linear> load(const WeightLookup& vb, size_t in, size_t out);
  // From tensors already in memory (shapes checked).
  static Result<Linear> from(Tensor weight, Tensor bias);

  // x: any rank, last dimension in(); result has the same leading shape and
  // last dimension out(). Error when the last dimension is not in().
  Result<Tensor> forward(const Tensor& x) const;
  size_t in() const { return in_; }
  size_t out() const { return out_; }
  const Tensor& weight() const { return weight_; }
  const Tensor& bias() const { return bias_; }

 private:
  Tensor weight_, bias_;
  size_t in_ = 0, out_ = 0;
};

class BertModel {
 public:
  // Embedding weights under "embeddings." and layer weights under
  // "encoder." of vb. If either fails and cfg.model_type is set, both are
  // retried under "<model_type>."; if that fails too, the first error is
  // returned. Also an error for a configuration the forward pass cannot run
  // (a zero size, hidden size not divisible by the number of heads, a
  // position table with no row after pad_token_id under Positions::AfterPad).
  static Result<std::shared_ptr<const BertModel>> load(const BertConfig& cfg, const WeightLookup& vb);

  const BertConfig& config() const { return cfg_; }

  // ids, type_ids, mask: row-major batch x seq_len. Mask values are 0 or 1.
  // Returns the last hidden states, batch x seq_len x hidden_size (see the
  // header comment for padded positions). Errors, never crashes: a span of
  // the wrong size, seq_len above max_position_embeddings (FromZero) or a
  // computed token numbered beyond the table (AfterPad), a token id >=
  // vocab_size, a type id >= type_vocab_size, a mask value other than 0/1.
  Result<Tensor> forward(std::span<const uint32_t> ids, std::span<const uint32_t> type_ids,
                         std::span<const uint32_t> mask, size_t batch, size_t seq_len) const;

  struct Layer;  // weights of one encoder layer (defined in the implementation)
  BertModel(BertConfig cfg, Tensor word, Tensor position, Tensor token_type, Tensor ln_w, Tensor ln_b,
            std::vector<Layer> layers);
  ~BertModel();

 private:
  BertConfig cfg_;
  Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;
  std::vector<Layer> layers_;
};

}  // namespace quillbax::nn
