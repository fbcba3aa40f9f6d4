// The embedder computes only the real tokens of each text. These tests hold
// it against the plain padded computation: a BERT forward pass over every
// one of the B x L positions of the batch, padding included, with the
// attention mask added to the scores, in double precision; then the masked
// mean and the normalisation. Both tokenizers below pad: the fixture's to
// the longest text of the batch, gte-small's to a fixed 128 positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using Matrix = std::vector<double>;  // row-major

// Dimensions of the random checkpoint, in order: vocabulary rows, hidden width, attention heads,
// intermediate width, layer count and position-table rows. padded_forward splits the hidden width
// as hidden / heads, so both cases use 32 / 4 = 8 values per head.
struct Shape {
  size_t vocab, hidden, heads, inter, layers, positions;
};

// A random BERT checkpoint, F32, under the BertModel names.
struct Checkpoint {
  Shape s;
  // Maps each tensor name to its dimensions and its row-major F32 values. The std::map keeps the
  // names sorted, so write emits them in name order.
  std::map<std::string, std::pair<std::vector<size_t>, std::vector<float>>> tensors;

  // Uses at(), so a name that was never added throws std::out_of_range instead of inserting an
  // empty tensor.
  const std::vector<float>& operator[](const std::string& name) const { return tensors.at(name).second; }

  explicit Checkpoint(Shape shape) : s(shape) {
    // The seed is fixed and the draws follow the order of the add calls. Two Checkpoints built
    // from the same Shape therefore hold identical weights.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Draws one normal value per element; the element count is the product of the dimensions. Each
    // value is offset + scale x N(0,1), so LayerNorm gains (offset 1, scale 0.1) sit near 1 and
    // biases sit near 0.
    auto add = [&](const std::string& name, std::vector<size_t> dims, float scale, float offset = 0.0f) {
      size_t n = 1;
      for (size_t d : dims) n *= d;
      std::vector<float> v(n);
      for (float& x : v) x = offset + scale * normal(rng);
      tensors[name] = {std::move(dims), std::move(v)};
    };
    const size_t h = s.hidden;
    add("embeddings.word_embeddings.weight", {s.vocab, h}, 0.5f);
    add("embeddings.position_embeddings.weight", {s.positions, h}, 0.5f);
    // Only two token-type rows exist, and padded_forward reads row 0 alone (its first h values).
    add("embeddings.token_type_embeddings.weight", {2, h}, 0.5f);
    add("embeddings.LayerNorm.weight", {h}, 0.1f, 1.0f);
    add("embeddings.LayerNorm.bias", {h}, 0.1f);
    for (size_t l = 0; l < s.layers; ++l) {
      const std::string p = "encoder.layer." + std::to_string(l) + ".";
      for (const char* m : {"query", "key", "value"}) {
        // Query, key and value weights are stored out x in, the layout that linear indexes as w[o
        // * in + i].
        add(p + "attention.self." + m + ".weight", {h, h}, 0.3f);
        add(p + "attention.self." + m + ".bias", {h}, 0.1f);
      }
      add(p + "attention.output.dense.weight", {h, h}, 0.2f);
      add(p + "attention.output.dense.bias", {h}, 0.1f);
      add(p + "attention.output.LayerNorm.weight", {h}, 0.1f, 1.0f);
      add(p + "attention.output.LayerNorm.bias", {h}, 0.1f);
      // The feed-forward block widens from h to inter and the output dense narrows back, so these
      // two shapes are transposes of each other.
      add(p + "intermediate.dense.weight", {s.inter, h}, 0.2f);
      add(p + "intermediate.dense.bias", {s.inter}, 0.1f);
      add(p + "output.dense.weight", {h, s.inter}, 0.2f);
      add(p + "output.dense.bias", {h}, 0.1f);
      add(p + "output.LayerNorm.weight", {h}, 0.1f, 1.0f);
      add(p + "output.LayerNorm.bias", {h}, 0.1f);
    }
  }

  // config.json, model.safetensors and the given tokenizer.json in `dir`.
  void write(const fs::path& dir, const fs::path& tokenizer_json) const {
    fs::create_directories(dir);
    testing::RawTensors raw;
    // Each tensor is converted to raw F32 under its own name, so the embedder loads the same
    // weights the reference reads.
    for (const auto& [name, t] : tensors) raw[name] = testing::f32_tensor(t.first, t.second);
    testing::write_safetensors(dir / "model.safetensors", raw);
    // max_position_embeddings equals the Shape's position rows, and layer_norm_eps matches the
    // 1e-12 used by layer_norm.
    const nlohmann::json config = {
        {"architectures", {"BertModel"}}, {"model_type", "bert"},          {"vocab_size", s.vocab},
        {"hidden_size", s.hidden},         {"num_hidden_layers", s.layers}, {"num_attention_heads", s.heads},
        {"intermediate_size", s.inter},    {"hidden_act", "gelu"},          {"hidden_dropout_prob", 0.1},
        {"attention_probs_dropout_prob", 0.1}, {"max_position_embeddings", s.positions},
        {"type_vocab_size", 2},            {"initializer_range", 0.02},     {"layer_norm_eps", 1e-12},
        {"pad_token_id", 0}};
    testing::write_file(dir / "config.json", config.dump());
    // overwrite_existing lets write run again on a directory that already holds a tokenizer.json.
    fs::copy_file(tokenizer_json, dir / "tokenizer.json", fs::copy_options::overwrite_existing);
  }
};

// y (n x out) = x (n x in) W^T + b, W out x in.
Matrix linear(const Matrix& x, size_t n, size_t in, const std::vector<float>& w, const std::vector<float>& b) {
  // The output width comes from the bias length and the input width is passed in. For example, n =
  // 2, in = 32 and a 48-entry bias give a 96-value result.
  const size_t out = b.size();
  Matrix y(n * out);
  for (size_t r = 0; r < n; ++r)
    for (size_t o = 0; o < out; ++o) {
      // Sums in double, starting from the bias, so float weights are widened before they
      // accumulate.
      double acc = b[o];
      for (size_t i = 0; i < in; ++i) acc += x[r * in + i] * w[o * in + i];
      y[r * out + o] = acc;
    }
  return y;
}

// Normalises each of the n rows in place with the population variance (divided by h, not h - 1),
// adds 1e-12 under the square root, then applies the gain and the bias.
void layer_norm(Matrix& x, size_t n, size_t h, const std::vector<float>& g, const std::vector<float>& b) {
  for (size_t r = 0; r < n; ++r) {
    double mean = 0, var = 0;
    for (size_t j = 0; j < h; ++j) mean += x[r * h + j];
    mean /= double(h);
    for (size_t j = 0; j < h; ++j) var += (x[r * h + j] - mean) * (x[r * h + j] - mean);
    var /= double(h);
    for (size_t j = 0; j < h; ++j) x[r * h + j] = (x[r * h + j] - mean) / std::sqrt(var + 1e-12) * g[j] + b[j];
  }
}

// The last hidden states of one padded row of L positions, every position
// computed; masked positions enter each score as (1 - mask) x lowest float.
Matrix padded_forward(const Checkpoint& c, std::span<const uint32_t> ids, std::span<const uint32_t> mask) {
  const size_t L = ids.size(), h = c.s.hidden, heads = c.s.heads, hd = h / heads, im = c.s.inter;
  Matrix x(L * h);
  // Each position sums the word row ids[t], the position row t (counting from 0) and token-type
  // row 0. This needs every id below vocab and L no larger than the position table.
  for (size_t t = 0; t < L; ++t)
    for (size_t j = 0; j < h; ++j)
      x[t * h + j] = double(c["embeddings.word_embeddings.weight"][ids[t] * h + j]) +
                     c["embeddings.position_embeddings.weight"][t * h + j] +
                     c["embeddings.token_type_embeddings.weight"][j];
  layer_norm(x, L, h, c["embeddings.LayerNorm.weight"], c["embeddings.LayerNorm.bias"]);
  // The lowest float, held as a double. mask is unsigned, so 1.0 - mask[j] is 0 for real tokens
  // and 1 for padding, which adds about -3.4e38 to padded keys only.
  const double lowest = std::numeric_limits<float>::lowest();
  for (size_t l = 0; l < c.s.layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    auto w = [&](const std::string& name) -> const std::vector<float>& { return c[p + name]; };
    const Matrix q = linear(x, L, h, w("attention.self.query.weight"), w("attention.self.query.bias"));
    const Matrix k = linear(x, L, h, w("attention.self.key.weight"), w("attention.self.key.bias"));
    const Matrix v = linear(x, L, h, w("attention.self.value.weight"), w("attention.self.value.bias"));
    Matrix ctx(L * h, 0.0);
    for (size_t hh = 0; hh < heads; ++hh)
      for (size_t i = 0; i < L; ++i) {
        std::vector<double> score(L);
        // A running maximum, so that exp(e - top) cannot overflow during the softmax.
        double top = -INFINITY;
        for (size_t j = 0; j < L; ++j) {
          double dot = 0;
          for (size_t d = 0; d < hd; ++d) dot += q[i * h + hh * hd + d] * k[j * h + hh * hd + d];
          // Scaled by sqrt(hd), which is sqrt(8) ≈ 2.83 for the shapes used here.
          score[j] = dot / std::sqrt(double(hd)) + (1.0 - mask[j]) * lowest;
          top = std::max(top, score[j]);
        }
        double total = 0;
        // Each score is overwritten by its exponential while the denominator accumulates. Padded
        // keys give exp(lowest - top), which is 0, so they receive no weight.
        for (double& e : score) total += (e = std::exp(e - top));
        for (size_t j = 0; j < L; ++j)
          for (size_t d = 0; d < hd; ++d) ctx[i * h + hh * hd + d] += score[j] / total * v[j * h + hh * hd + d];
      }
    // Post-norm ordering: project the context, add the residual x, then apply LayerNorm.
    Matrix a = linear(ctx, L, h, w("attention.output.dense.weight"), w("attention.output.dense.bias"));
    for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
    layer_norm(a, L, h, w("attention.output.LayerNorm.weight"), w("attention.output.LayerNorm.bias"));
    Matrix f = linear(a, L, h, w("intermediate.dense.weight"), w("intermediate.dense.bias"));
    // Exact GELU via erf: 0 maps to 0, and large positive inputs map to nearly themselves.
    for (double& e : f) e = 0.5 * e * (1.0 + std::erf(e / std::sqrt(2.0)));
    // x is replaced only after f has been computed from a, and the second residual adds a, not the
    // layer's input.
    x = linear(f, L, im, w("output.dense.weight"), w("output.dense.bias"));
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    layer_norm(x, L, h, w("output.LayerNorm.weight"), w("output.LayerNorm.bias"));
  }
  // Returns all L x h states, padding rows included; padded_embeddings drops the padding rows
  // through the mask.
  return x;
}

// The padded batch as the embedder builds it (each text's encoding, then 0
// up to the batch's longest), through the padded forward pass, masked mean
// and normalisation.
std::vector<std::vector<double>> padded_embeddings(const Checkpoint& c, const fs::path& tokenizer_json,
                                                   const std::vector<std::string>& texts, size_t& seq_len) {
  auto tok = tok::Tokenizer::from_file(tokenizer_json);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function.
  EXPECT_TRUE(tok.ok()) << tok.error();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto enc = tok->encode_batch(views, true);
  EXPECT_TRUE(enc.ok()) << enc.error();
  // Starting at 1 keeps at least one position. Otherwise the length is the longest encoding; with
  // a tokenizer that already pads to 128, every row is 128 long.
  seq_len = 1;
  for (const auto& e : *enc) seq_len = std::max(seq_len, e.ids.size());
  const size_t h = c.s.hidden;
  std::vector<std::vector<double>> out;
  for (const auto& e : *enc) {
    // Positions past an encoding's end keep id 0 and mask 0, the padding the embedder applies.
    std::vector<uint32_t> ids(seq_len, 0), mask(seq_len, 0);
    std::copy(e.ids.begin(), e.ids.end(), ids.begin());
    std::copy(e.attention_mask.begin(), e.attention_mask.end(), mask.begin());
    const Matrix states = padded_forward(c, ids, mask);
    std::vector<double> mean(h, 0.0);
    double count = 0;
    // Only positions with mask 1 enter the sum and the count.
    for (size_t t = 0; t < seq_len; ++t) {
      if (mask[t] == 0) continue;
      count += 1;
      for (size_t j = 0; j < h; ++j) mean[j] += states[t * h + j];
    }
    double norm = 0;
    for (double& m : mean) {
      // The floor of 1 avoids dividing by zero when no position is unmasked; the mean then stays
      // zero.
      m /= std::max(count, 1.0);
      norm += m * m;
    }
    // The 1e-12 floor keeps a zero vector zero instead of NaN. For example, a mean of (3, 4) has
    // norm 5 and becomes (0.6, 0.8).
    norm = std::max(std::sqrt(norm), 1e-12);
    for (double& m : mean) m /= norm;
    out.push_back(std::move(mean));
  }
  return out;
}

TEST(PackedAgainstPadded, VectorsAgreeWithThePaddedComputation) {
  // 60 repeats of five words make 300 words.
  std::string longer;  // more than gte-small's 128 tokens: truncated by its tokenizer
  for (int i = 0; i < 60; ++i) longer += "the quick brown fox jumps ";
  struct Case {
    const char* name;
    fs::path tokenizer;
    Shape shape;
    std::vector<std::string> texts;
    // 0 skips the length check.
    size_t want_len;  // the padded length of the batch
  };
  // The first case pads to the batch's longest text, so it has no fixed length to check. The
  // second uses a 30522-row vocabulary and 128 positions and checks that the padded length is 128.
  const Case cases[] = {
      {"fixture tokenizer, padded to the batch's longest",
       testing::fixture("embedder") / "tokenizer.json",
       {1024, 32, 4, 48, 2, 64},
       {"hello world", "a", "", "The quick brown fox jumps over the lazy dog.", "Caf\u00e9 na\u00efve r\u00e9sum\u00e9"},
       0},
      {"gte-small tokenizer, padded to 128",
       fs::path(QUILLBAX_MODELS_META) / "thenlper--gte-small" / "tokenizer.json",
       {30522, 32, 4, 48, 2, 128},
       {"a", "", "what is the capital of france?", longer, "Caf\u00e9 na\u00efve r\u00e9sum\u00e9, d\u00e9j\u00e0 vu!",
        "The quick brown fox jumps over the lazy dog."},
       128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GTEST_SKIP returns from the whole test, so a missing first tokenizer also skips the second
    // case.
    if (!fs::exists(c.tokenizer)) GTEST_SKIP() << "no " << c.tokenizer;
    // Same seed, so the reference computation and the snapshot written next share every weight.
    const Checkpoint ckpt(c.shape);
    testing::TempDir tmp;
    ckpt.write(tmp / "snap", c.tokenizer);
    size_t seq_len = 0;
    const auto want = padded_embeddings(ckpt, c.tokenizer, c.texts, seq_len);
    if (c.want_len != 0) {
      EXPECT_EQ(seq_len, c.want_len);
    }

    auto e = LocalEmbedder::load(tmp / "snap", "org/padded");
    ASSERT_TRUE(e.ok()) << e.error();
    auto got = (*e)->embed_batch(c.texts);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(got->size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const auto v = (*got)[i].vector;
      ASSERT_EQ(v.size(), c.shape.hidden);
      for (size_t j = 0; j < c.shape.hidden; ++j) {
        // A 1e-6 absolute bound on each component of the normalised vectors.
        EXPECT_NEAR(v[j], want[i][j], 1e-6) << "text " << i << " dim " << j;
        worst = std::max(worst, std::abs(v[j] - want[i][j]));
      }
    }
    // For example, the gte-small case records "thenlper--gte-small_max_abs_error".
    RecordProperty(c.tokenizer.parent_path().filename().string() + "_max_abs_error", std::to_string(worst));
  }
}

}  // namespace
}  // namespace quillbax::infer
