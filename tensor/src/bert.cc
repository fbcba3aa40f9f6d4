#include "quillbax/tensor/bert.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "compute_scope.h"
#include "kernels.h"
#include "small_gemm.h"
#include "team.h"

namespace quillbax::nn {

// The weights W (n x k) of a product A · Wᵀ, as the general GEMM reads them
// and packed for products over few rows.
struct Matrix {
  Tensor w;
  small_gemm::Packed packed;
  size_t n = 0, k = 0;

  static Matrix of(Tensor t) {
    Matrix m;
    m.n = t.dim(0);
    m.k = t.dim(1);
    m.packed = small_gemm::Packed::of(t.data(), m.n, m.k);
    m.w = std::move(t);
    return m;
  }
};

// One encoder layer. The query, key and value projections are stored as one
// 3H x H matrix so a single product computes all three.
struct BertModel::Layer {
  Matrix qkv;       // 3H x H
  Tensor qkv_b;     // 3H
  Matrix attn_out;  // H x H
  Tensor attn_out_b, attn_ln_w, attn_ln_b;  // H
  Matrix inter;     // I x H
  Tensor inter_b;   // I
  Matrix out;       // H x I
  Tensor out_b, out_ln_w, out_ln_b;  // H
};

namespace {

std::string str(size_t v) { return std::to_string(v); }

kernels::Act act_of(HiddenAct a) {
  switch (a) {
    case HiddenAct::Gelu:
      return kernels::Act::Gelu;
    case HiddenAct::GeluApproximate:
      return kernels::Act::GeluTanh;
    case HiddenAct::Relu:
      return kernels::Act::Relu;
  }
  return kernels::Act::Gelu;
}

Status check_config(const BertConfig& c) {
  const std::pair<const char*, size_t> nonzero[] = {
      {"vocab_size", c.vocab_size},
      {"hidden_size", c.hidden_size},
      {"num_attention_heads", c.num_attention_heads},
      {"intermediate_size", c.intermediate_size},
      {"max_position_embeddings", c.max_position_embeddings},
      {"type_vocab_size", c.type_vocab_size},
  };
  for (const auto& [key, v] : nonzero) {
    if (v == 0) return Err(std::string("BERT configuration has ") + key + " 0");
  }
  if (c.hidden_size % c.num_attention_heads != 0) {
    return Err("hidden_size " + str(c.hidden_size) + " is not a multiple of num_attention_heads " +
               str(c.num_attention_heads));
  }
  if (c.positions == Positions::AfterPad && c.pad_token_id >= c.max_position_embeddings - 1) {
    return Err("max_position_embeddings " + str(c.max_position_embeddings) +
               " leaves no position after pad_token_id " + str(c.pad_token_id) +
               " (positions count from pad_token_id + 1)");
  }
  return Ok();
}

struct Embeddings {
  Tensor word, position, token_type, ln_w, ln_b;
};

Result<Embeddings> load_embeddings(const BertConfig& c, const WeightLookup& vb) {
  const size_t h = c.hidden_size;
  Embeddings e;
  QB_ASSIGN_OR_RETURN(e.word, vb.get("word_embeddings.weight", {c.vocab_size, h}));
  QB_ASSIGN_OR_RETURN(e.position, vb.get("position_embeddings.weight", {c.max_position_embeddings, h}));
  QB_ASSIGN_OR_RETURN(e.token_type, vb.get("token_type_embeddings.weight", {c.type_vocab_size, h}));
  QB_ASSIGN_OR_RETURN(e.ln_w, vb.get("LayerNorm.weight", {h}));
  QB_ASSIGN_OR_RETURN(e.ln_b, vb.get("LayerNorm.bias", {h}));
  return e;
}

Result<BertModel::Layer> load_layer(const BertConfig& c, const WeightLookup& vb) {
  const size_t h = c.hidden_size, im = c.intermediate_size;
  BertModel::Layer l;
  QB_ASSIGN_OR_RETURN(Tensor qkv_w, Tensor::zeros({3 * h, h}));
  QB_ASSIGN_OR_RETURN(l.qkv_b, Tensor::zeros({3 * h}));
  const WeightLookup self = vb.pp("attention").pp("self");
  const char* parts[] = {"query", "key", "value"};
  for (size_t i = 0; i < 3; ++i) {
    const WeightLookup p = self.pp(parts[i]);
    QB_TRY(p.get_into("weight", {h, h}, {qkv_w.data() + i * h * h, h * h}));
    QB_TRY(p.get_into("bias", {h}, {l.qkv_b.data() + i * h, h}));
  }
  l.qkv = Matrix::of(std::move(qkv_w));
  const WeightLookup ao = vb.pp("attention").pp("output");
  QB_ASSIGN_OR_RETURN(Tensor attn_out_w, ao.get("dense.weight", {h, h}));
  l.attn_out = Matrix::of(std::move(attn_out_w));
  QB_ASSIGN_OR_RETURN(l.attn_out_b, ao.get("dense.bias", {h}));
  QB_ASSIGN_OR_RETURN(l.attn_ln_w, ao.get("LayerNorm.weight", {h}));
  QB_ASSIGN_OR_RETURN(l.attn_ln_b, ao.get("LayerNorm.bias", {h}));
  QB_ASSIGN_OR_RETURN(Tensor inter_w, vb.get("intermediate.dense.weight", {im, h}));
  l.inter = Matrix::of(std::move(inter_w));
  QB_ASSIGN_OR_RETURN(l.inter_b, vb.get("intermediate.dense.bias", {im}));
  QB_ASSIGN_OR_RETURN(Tensor out_w, vb.get("output.dense.weight", {h, im}));
  l.out = Matrix::of(std::move(out_w));
  QB_ASSIGN_OR_RETURN(l.out_b, vb.get("output.dense.bias", {h}));
  QB_ASSIGN_OR_RETURN(l.out_ln_w, vb.get("output.LayerNorm.weight", {h}));
  QB_ASSIGN_OR_RETURN(l.out_ln_b, vb.get("output.LayerNorm.bias", {h}));
  return l;
}

// Columns [n0, n1) of C = A · Wᵀ (A rows x k, C rows x n), single-threaded;
// n0 is a multiple of small_gemm::kPanel.
void product(const Matrix& m, size_t rows, const float* a, size_t lda, float* c, size_t ldc, size_t n0, size_t n1) {
  if (!m.packed.empty() && rows <= m.packed.max_rows()) {
    m.packed.gemm(rows, a, lda, c, ldc, n0, n1);
    return;
  }
  kernels::gemm(rows, n1 - n0, m.k, 1.0f, a, lda, m.w.data() + n0 * m.k, m.k, true, 0.0f, c + n0, ldc);
}

struct Weights {
  Embeddings emb;
  std::vector<BertModel::Layer> layers;
};

Result<Weights> load_under(const BertConfig& c, const WeightLookup& vb) {
  Weights w;
  QB_ASSIGN_OR_RETURN(w.emb, load_embeddings(c, vb.pp("embeddings")));
  const WeightLookup enc = vb.pp("encoder").pp("layer");
  w.layers.reserve(c.num_hidden_layers);
  for (size_t i = 0; i < c.num_hidden_layers; ++i) {
    QB_ASSIGN_OR_RETURN(BertModel::Layer l, load_layer(c, enc.pp(std::to_string(i))));
    w.layers.push_back(std::move(l));
  }
  return w;
}

// How the rows of a padded batch map onto the packed rows that are computed.
struct Segment {
  size_t batch = 0;   // row of the batch
  size_t row0 = 0;    // first packed row
  size_t n = 0;       // packed rows (queries)
  size_t key0 = 0;    // first packed row, relative to row0, that is a key
  bool uniform = false;  // mask all 0: every position attends to all evenly
};

}  // namespace

BertModel::BertModel(BertConfig cfg, Tensor word, Tensor position, Tensor token_type, Tensor ln_w, Tensor ln_b,
                     std::vector<Layer> layers)
    : cfg_(std::move(cfg)),
      word_(std::move(word)),
      position_(std::move(position)),
      token_type_(std::move(token_type)),
      emb_ln_w_(std::move(ln_w)),
      emb_ln_b_(std::move(ln_b)),
      layers_(std::move(layers)) {}
BertModel::~BertModel() = default;

Result<std::shared_ptr<const BertModel>> BertModel::load(const BertConfig& cfg, const WeightLookup& vb) {
  QB_TRY(check_config(cfg));
  auto w = load_under(cfg, vb);
  if (!w.ok() && cfg.model_type.has_value()) {
    auto retry = load_under(cfg, vb.pp(*cfg.model_type));
    if (retry.ok()) w = std::move(retry);
  }
  if (!w.ok()) return Err(std::move(w).error());
  Weights& ws = w.value();
  return std::make_shared<const BertModel>(cfg, std::move(ws.emb.word), std::move(ws.emb.position),
                                           std::move(ws.emb.token_type), std::move(ws.emb.ln_w),
                                           std::move(ws.emb.ln_b), std::move(ws.layers));
}

Result<Tensor> BertModel::forward(std::span<const uint32_t> ids, std::span<const uint32_t> type_ids,
                                  std::span<const uint32_t> mask, size_t batch, size_t seq_len) const {
  const BertConfig& c = cfg_;
  const size_t h = c.hidden_size, heads = c.num_attention_heads, hd = h / heads, im = c.intermediate_size;

  // --- Input checks: nothing below may index out of range.
  if (seq_len != 0 && batch > std::numeric_limits<size_t>::max() / seq_len) {
    return Err("batch " + str(batch) + " x " + str(seq_len) + " is too large");
  }
  const size_t total = batch * seq_len;
  const std::pair<const char*, size_t> sizes[] = {
      {"token ids", ids.size()}, {"token type ids", type_ids.size()}, {"attention mask", mask.size()}};
  for (const auto& [what, n] : sizes) {
    if (n != total) {
      return Err(std::string(what) + " hold " + str(n) + " values, expected " + str(batch) + " x " + str(seq_len) +
                 " = " + str(total));
    }
  }
  const bool after_pad = c.positions == Positions::AfterPad;
  if (!after_pad && seq_len > c.max_position_embeddings) {
    return Err("sequence length " + str(seq_len) + " exceeds max_position_embeddings " +
               str(c.max_position_embeddings));
  }
  for (size_t i = 0; i < total; ++i) {
    if (ids[i] >= c.vocab_size) {
      return Err("token id " + str(ids[i]) + " at row " + str(i / seq_len) + " position " + str(i % seq_len) +
                 " is outside the vocabulary of " + str(c.vocab_size));
    }
    if (type_ids[i] >= c.type_vocab_size) {
      return Err("token type id " + str(type_ids[i]) + " at row " + str(i / seq_len) + " position " +
                 str(i % seq_len) + " is outside type_vocab_size " + str(c.type_vocab_size));
    }
    if (mask[i] > 1) {
      return Err("attention mask value " + str(mask[i]) + " at row " + str(i / seq_len) + " position " +
                 str(i % seq_len) + " is not 0 or 1");
    }
  }
  // Position ids under AfterPad, numbered from the ids as the published
  // models do (padding added with another id is numbered like a token, but
  // only computed positions - real tokens, position 0, rows of padding only -
  // must fit the table).
  std::vector<size_t> position_ids;
  if (after_pad) {
    position_ids.resize(total);
    const size_t pad = c.pad_token_id;
    for (size_t b = 0; b < batch; ++b) {
      const size_t base = b * seq_len;
      bool any_real = false;
      for (size_t t = 0; t < seq_len; ++t) any_real = any_real || mask[base + t] == 1;
      size_t counted = 0;
      for (size_t t = 0; t < seq_len; ++t) {
        const size_t i = base + t;
        position_ids[i] = ids[i] == pad ? pad : pad + ++counted;
        const bool computed = mask[i] == 1 || t == 0 || !any_real;
        if (computed && position_ids[i] >= c.max_position_embeddings) {
          return Err("row " + str(b) + " needs position id " + str(position_ids[i]) + " at position " + str(t) +
                     ", outside max_position_embeddings " + str(c.max_position_embeddings) +
                     " (positions count from pad_token_id + 1 = " + str(pad + 1) + ")");
        }
      }
    }
  }
  QB_ASSIGN_OR_RETURN(Tensor out, Tensor::zeros({batch, seq_len, h}));
  if (total == 0) return out;

  // --- Packing: per row, the real tokens, plus position 0 when it is
  // padding (callers read it as the classification token). Queries are these
  // rows; keys are the real tokens, which follow the optional position 0.
  std::vector<Segment> segs;
  std::vector<size_t> src;  // packed row -> index into the B x L inputs
  segs.reserve(batch);
  src.reserve(total);
  for (size_t b = 0; b < batch; ++b) {
    Segment s;
    s.batch = b;
    s.row0 = src.size();
    const uint32_t* m = mask.data() + b * seq_len;
    size_t real = 0;
    for (size_t t = 0; t < seq_len; ++t) real += m[t];
    if (real == 0) {
      // All padding: the additive mask makes every score equal, so every
      // position attends evenly to all positions. Compute the row in full.
      s.uniform = true;
      for (size_t t = 0; t < seq_len; ++t) src.push_back(b * seq_len + t);
    } else {
      if (m[0] == 0) {
        src.push_back(b * seq_len);
        s.key0 = 1;
      }
      for (size_t t = 0; t < seq_len; ++t)
        if (m[t] == 1) src.push_back(b * seq_len + t);
    }
    s.n = src.size() - s.row0;
    segs.push_back(s);
  }

  // --- Threads. Rows of the batch never interact, so when there are at
  // least as many rows as threads the rows are split into one group per
  // thread and each thread runs the whole encoder over its group with
  // single-threaded kernels. No barrier between the layers: a thread that the
  // scheduler pauses delays only its own group, which matters on a machine
  // shared with other work. Groups are balanced by estimated cost (largest
  // first, onto the least loaded group). Fewer rows than threads (one text)
  // run as one group whose steps are shared by a team of threads.
  ComputeScope scope(0);
  const bool shared_steps = segs.size() < static_cast<size_t>(scope.threads());
  const size_t nthreads = shared_steps ? 1 : static_cast<size_t>(scope.threads());
  std::vector<std::vector<size_t>> groups(nthreads);
  {
    std::vector<size_t> order(segs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto cost = [&](size_t i) {
      const double n = static_cast<double>(segs[i].n);
      return n * static_cast<double>(4 * h + 2 * im) + n * n * 2.0;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return cost(x) > cost(y); });
    std::vector<double> load(nthreads, 0.0);
    for (size_t i : order) {
      size_t g = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      groups[g].push_back(i);
      load[g] += cost(i);
    }
  }

  const float eps = static_cast<float>(c.layer_norm_eps);
  const kernels::Act act = act_of(c.hidden_act);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  // Runs the encoder over the segments of one group, writing their rows of
  // `out`, on the threads of `team`. Buffers are the group's own.
  auto run_group = [&](const std::vector<size_t>& group, Team& team) -> Status {
    size_t rows = 0, max_n = 0;
    for (size_t i : group) {
      rows += segs[i].n;
      max_n = std::max(max_n, segs[i].n);
    }
    if (rows == 0) return Ok();
    QB_ASSIGN_OR_RETURN(Tensor x, Tensor::zeros({rows, h}));
    QB_ASSIGN_OR_RETURN(Tensor qkv, Tensor::zeros({rows, 3 * h}));
    QB_ASSIGN_OR_RETURN(Tensor ctx, Tensor::zeros({rows, h}));
    QB_ASSIGN_OR_RETURN(Tensor tmp, Tensor::zeros({rows, h}));
    QB_ASSIGN_OR_RETURN(Tensor inter, Tensor::zeros({rows, im}));
    std::vector<Tensor> scores;  // one per worker of the team
    for (int w = 0; w < team.size(); ++w) {
      QB_ASSIGN_OR_RETURN(Tensor sc, Tensor::zeros({max_n, max_n}));
      scores.push_back(std::move(sc));
    }

    // Embeddings of the group's rows, in group order.
    std::vector<size_t> gsrc;
    std::vector<size_t> start;  // first row of each segment within the group
    gsrc.reserve(rows);
    for (size_t i : group) {
      start.push_back(gsrc.size());
      gsrc.insert(gsrc.end(), src.begin() + static_cast<std::ptrdiff_t>(segs[i].row0),
                  src.begin() + static_cast<std::ptrdiff_t>(segs[i].row0 + segs[i].n));
    }
    for (size_t r = 0; r < rows; ++r) {
      const size_t i = gsrc[r], t = i % seq_len;
      const float* w = word_.data() + static_cast<size_t>(ids[i]) * h;
      const float* p = position_.data() + (after_pad ? position_ids[i] : t) * h;
      const float* ty = token_type_.data() + static_cast<size_t>(type_ids[i]) * h;
      float* xr = x.data() + r * h;
      for (size_t j = 0; j < h; ++j) xr[j] = w[j] + ty[j] + p[j];
    }
    kernels::add_layer_norm(x.data(), nullptr, nullptr, emb_ln_w_.data(), emb_ln_b_.data(), rows, h, eps);

    // One step's matrix product, C = A · Wᵀ + bias then the activation, in
    // column chunks shared by the team (one chunk without helpers).
    auto linear = [&](const Matrix& w, const Tensor* bias, kernels::Act a, const float* in, float* o) {
      const size_t width = team.size() == 1 ? w.n : std::min(w.n, 2 * small_gemm::kPanel);
      team.run((w.n + width - 1) / width, [&](size_t ci, int) {
        const size_t n0 = ci * width, n1 = std::min(w.n, n0 + width);
        product(w, rows, in, w.k, o, w.n, n0, n1);
        if (bias == nullptr) return;
        if (n0 == 0 && n1 == w.n) {
          kernels::bias_act(o, bias->data(), rows, w.n, a);
        } else {
          for (size_t r = 0; r < rows; ++r) kernels::bias_act(o + r * w.n + n0, bias->data() + n0, 1, n1 - n0, a);
        }
      });
    };
    // x = LayerNorm(x + y + bias), in chunks of rows.
    auto add_norm = [&](const float* y, const Tensor& bias, const Tensor& gamma, const Tensor& beta) {
      constexpr size_t kRowChunk = 16;
      const size_t per = team.size() == 1 ? rows : kRowChunk;
      team.run((rows + per - 1) / per, [&](size_t ci, int) {
        const size_t r0 = ci * per, n = std::min(per, rows - r0);
        kernels::add_layer_norm(x.data() + r0 * h, y + r0 * h, bias.data(), gamma.data(), beta.data(), n, h, eps);
      });
    };

    for (const Layer& l : layers_) {
      // Q, K, V in one product: rows x 3H.
      linear(l.qkv, &l.qkv_b, kernels::Act::None, x.data(), qkv.data());

      // Attention per segment and head, over the segment's own keys.
      team.run(group.size() * heads, [&](size_t ci, int worker) {
        const size_t gi = ci / heads, hh = ci % heads;
        const Segment& s = segs[group[gi]];
        const size_t r0 = start[gi], nk = s.n - s.key0;
        const float* q = qkv.data() + r0 * 3 * h + hh * hd;
        const float* k = qkv.data() + (r0 + s.key0) * 3 * h + h + hh * hd;
        const float* v = qkv.data() + (r0 + s.key0) * 3 * h + 2 * h + hh * hd;
        float* o = ctx.data() + r0 * h + hh * hd;
        float* sc = scores[static_cast<size_t>(worker)].data();
        if (s.uniform) {
          std::fill(sc, sc + s.n * nk, 1.0f / static_cast<float>(nk));
        } else {
          kernels::gemm(s.n, nk, hd, scale, q, 3 * h, k, 3 * h, true, 0.0f, sc, nk);
          for (size_t i = 0; i < s.n; ++i) kernels::softmax_row(sc + i * nk, nk);
        }
        kernels::gemm(s.n, hd, nk, 1.0f, sc, nk, v, 3 * h, false, 0.0f, o, h);
      });

      // Output projection, then bias + residual + LayerNorm in one pass.
      linear(l.attn_out, nullptr, kernels::Act::None, ctx.data(), tmp.data());
      add_norm(tmp.data(), l.attn_out_b, l.attn_ln_w, l.attn_ln_b);
      // Feed-forward: bias + activation fused, then bias + residual + LayerNorm.
      linear(l.inter, &l.inter_b, act, x.data(), inter.data());
      linear(l.out, nullptr, kernels::Act::None, inter.data(), tmp.data());
      add_norm(tmp.data(), l.out_b, l.out_ln_w, l.out_ln_b);
    }
    for (size_t r = 0; r < rows; ++r) {
      std::memcpy(out.data() + gsrc[r] * h, x.data() + r * h, h * sizeof(float));
    }
    return Ok();
  };

  std::vector<Status> results(nthreads);
  if (nthreads == 1) {
    // One group, on every thread of the scope (a team of one when the scope
    // has one): the calling thread's products are its share of each step.
    omp_set_num_threads(1);
    {
      Team team(scope.threads());
      results[0] = run_group(groups[0], team);
    }
    omp_set_num_threads(scope.threads());
  } else {
    // Inside the parallel region the matrix library runs single-threaded, and
    // is told so: the runtime may grant fewer threads than asked
    // (OMP_THREAD_LIMIT, OMP_DYNAMIC), and a region of one thread counts as
    // not parallel, so the library would split a product for threads it then
    // does not get and leave part of it uncomputed.
#pragma omp parallel for num_threads(static_cast<int>(nthreads)) schedule(static, 1)
    for (size_t g = 0; g < nthreads; ++g) {
      omp_set_num_threads(1);
      Team team(1);
      results[g] = run_group(groups[g], team);
    }
  }
  for (auto& r : results)
    if (!r.ok()) return Err(std::move(r).error());
  return out;
}

Result<Linear> Linear::load(const WeightLookup& vb, size_t in, size_t out) {
  QB_ASSIGN_OR_RETURN(Tensor w, vb.get("weight", {out, in}));
  QB_ASSIGN_OR_RETURN(Tensor b, vb.get("bias", {out}));
  return from(std::move(w), std::move(b));
}

Result<Linear> Linear::from(Tensor weight, Tensor bias) {
  if (weight.rank() != 2 || bias.rank() != 1 || bias.dim(0) != weight.dim(0)) {
    return Err("linear layer needs weight [out, in] and bias [out], got " + format_shape(weight.shape()) + " and " +
               format_shape(bias.shape()));
  }
  Linear l;
  l.out_ = weight.dim(0);
  l.in_ = weight.dim(1);
  l.weight_ = std::move(weight);
  l.bias_ = std::move(bias);
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  if (x.rank() == 0 || x.cols() != in_) {
    return Err("linear layer expects inputs of width " + str(in_) + ", got shape " + format_shape(x.shape()));
  }
  std::vector<size_t> shape = x.shape();
  shape.back() = out_;
  QB_ASSIGN_OR_RETURN(Tensor y, Tensor::zeros(std::move(shape)));
  const size_t rows = x.rows();
  if (rows == 0 || out_ == 0) return y;
  ComputeScope scope(1);
  kernels::gemm(rows, out_, in_, 1.0f, x.data(), in_, weight_.data(), in_, true, 0.0f, y.data(), out_);
  kernels::bias_act(y.data(), bias_.data(), rows, out_, kernels::Act::None);
  return y;
}

}  // namespace quillbax::nn
