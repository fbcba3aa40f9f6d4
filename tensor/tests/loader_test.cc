// BertModel::load and Linear::load against hand-built checkpoints: which
// prefix is used, and the error texts.
#include <gtest/gtest.h>

#include "quillbax/tensor/bert.h"
#include "test_util.h"

namespace quillbax::nn {
namespace {

using testing::F32File;

// Two heads of width 2 over hidden size 4. With 3 position rows, a forward pass can take at most 3
// tokens.
BertConfig tiny_config() {
  BertConfig c;
  c.vocab_size = 5;
  c.hidden_size = 4;
  c.num_hidden_layers = 1;
  c.num_attention_heads = 2;
  c.intermediate_size = 6;
  c.max_position_embeddings = 3;
  c.type_vocab_size = 2;
  c.layer_norm_eps = 1e-12;
  return c;
}

// Every tensor of a 1-layer model, under `prefix`; `skip` leaves one out and
// `bad_shape` gets shape [1].
std::string tiny_checkpoint(const std::string& prefix, const std::string& skip = "",
                            const std::string& bad_shape = "") {
  const BertConfig c = tiny_config();
  const size_t h = c.hidden_size, im = c.intermediate_size;
  std::vector<std::pair<std::string, std::vector<size_t>>> names = {
      {"embeddings.word_embeddings.weight", {c.vocab_size, h}},
      {"embeddings.position_embeddings.weight", {c.max_position_embeddings, h}},
      {"embeddings.token_type_embeddings.weight", {c.type_vocab_size, h}},
      {"embeddings.LayerNorm.weight", {h}},
      {"embeddings.LayerNorm.bias", {h}},
  };
  for (const char* p : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
    names.push_back({std::string("encoder.layer.0.") + p + ".weight", {h, h}});
    names.push_back({std::string("encoder.layer.0.") + p + ".bias", {h}});
  }
  names.push_back({"encoder.layer.0.attention.output.LayerNorm.weight", {h}});
  names.push_back({"encoder.layer.0.attention.output.LayerNorm.bias", {h}});
  names.push_back({"encoder.layer.0.intermediate.dense.weight", {im, h}});
  names.push_back({"encoder.layer.0.intermediate.dense.bias", {im}});
  names.push_back({"encoder.layer.0.output.dense.weight", {h, im}});
  names.push_back({"encoder.layer.0.output.dense.bias", {h}});
  names.push_back({"encoder.layer.0.output.LayerNorm.weight", {h}});
  names.push_back({"encoder.layer.0.output.LayerNorm.bias", {h}});
  F32File f;
  for (auto& [name, shape] : names) {
    // skip drops the tensor entirely, so the loader should report it as missing.
    if (name == skip) continue;
    // The values below follow the new shape, so a bad-shaped tensor holds one value and reaches
    // the shape check, not a size error.
    if (name == bad_shape) shape = {1};
    size_t n = 1;
    for (size_t d : shape) n *= d;
    std::vector<float> v(n);
    // Values in [-0.05, 0.07], fixed by the index and the name length, so each tensor's contents
    // differ from the others'.
    for (size_t i = 0; i < n; ++i) v[i] = 0.01f * static_cast<float>((i * 7 + name.size()) % 13) - 0.05f;
    f.add(prefix + name, shape, v);
  }
  return f.bytes();
}

struct LoadCase {
  const char* what;
  std::string file;
  // nullopt stands for a configuration with no model_type.
  std::optional<std::string> model_type;
  std::string error;  // empty: loads
};

TEST(BertLoad, PrefixFallback) {
  // The cases show the prefix named by model_type is tried only when the root lookup fails. When
  // both fail, the error names the root lookup's first tensor, embeddings.word_embeddings.weight,
  // even when only a layer tensor is missing under the prefix.
  const LoadCase cases[] = {
      {"root", tiny_checkpoint(""), std::nullopt, ""},
      {"root, model_type unused", tiny_checkpoint(""), "bert", ""},
      {"prefixed with model_type", tiny_checkpoint("bert."), "bert", ""},
      {"prefixed without model_type", tiny_checkpoint("bert."), std::nullopt,
       "missing tensor embeddings.word_embeddings.weight"},
      {"prefixed under another model_type", tiny_checkpoint("bert."), "roberta",
       "missing tensor embeddings.word_embeddings.weight"},
      {"root, layer tensor missing: first error", tiny_checkpoint("", "encoder.layer.0.output.dense.bias"), "bert",
       "missing tensor encoder.layer.0.output.dense.bias"},
      {"prefixed, layer tensor missing: first error", tiny_checkpoint("bert.", "encoder.layer.0.output.dense.bias"),
       "bert", "missing tensor embeddings.word_embeddings.weight"},
      {"root, wrong shape", tiny_checkpoint("", "", "encoder.layer.0.attention.self.key.weight"), std::nullopt,
       "shape mismatch for encoder.layer.0.attention.self.key.weight: expected [4, 4], got [1]"},
      {"root, wrong query bias shape", tiny_checkpoint("", "", "encoder.layer.0.attention.self.query.bias"),
       std::nullopt, "shape mismatch for encoder.layer.0.attention.self.query.bias: expected [4], got [1]"},
  };
  for (const auto& c : cases) {
    BertConfig cfg = tiny_config();
    cfg.model_type = c.model_type;
    auto st = SafeTensors::from_bytes(c.file).value();
    auto m = BertModel::load(cfg, WeightLookup(st));
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << c.what << ": " << m.error();
      // A model that loads must also run. The 2 tokens fit the 3 positions, and type ids 0 and 1
      // use both rows of the type table.
      std::vector<uint32_t> ids = {1, 4}, types = {0, 1}, mask = {1, 1};
      auto out = (*m)->forward(ids, types, mask, 1, 2);
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
    } else {
      ASSERT_FALSE(m.ok()) << c.what;
      EXPECT_EQ(m.error(), c.error) << c.what;
    }
  }
}

TEST(BertLoad, ConfigurationsTheForwardPassCannotRun) {
  auto st = SafeTensors::from_bytes(tiny_checkpoint("")).value();
  struct Case {
    void (*edit)(BertConfig&);
    std::string error;
  };
  // The checkpoint's shapes are built for hidden size 4. A hidden_size of 0 is still reported as a
  // configuration error, so these checks must come before any shape comparison.
  const Case cases[] = {
      {[](BertConfig& c) { c.num_attention_heads = 3; }, "hidden_size 4 is not a multiple of num_attention_heads 3"},
      {[](BertConfig& c) { c.num_attention_heads = 0; }, "BERT configuration has num_attention_heads 0"},
      {[](BertConfig& c) { c.hidden_size = 0; }, "BERT configuration has hidden_size 0"},
      {[](BertConfig& c) { c.vocab_size = 0; }, "BERT configuration has vocab_size 0"},
  };
  for (const auto& c : cases) {
    BertConfig cfg = tiny_config();
    c.edit(cfg);
    auto m = BertModel::load(cfg, WeightLookup(st));
    ASSERT_FALSE(m.ok()) << c.error;
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(Linear, LoadForwardAndErrors) {
  // The weight is stored as [out, in], so each output is a dot product of the input with one
  // weight row, plus its bias.
  auto st = SafeTensors::from_bytes(F32File()
                                        .add("classifier.weight", {2, 3}, {1, 0, -1, 0.5f, 0.5f, 0.5f})
                                        .add("classifier.bias", {2}, {10, 20})
                                        .add("one.weight", {1, 3}, {1, 1, 1})
                                        .bytes())
                .value();
  WeightLookup root(st);
  auto lin = Linear::load(root.pp("classifier"), 3, 2);
  ASSERT_TRUE(lin.ok()) << lin.error();
  auto x = Tensor::from({2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}).value();
  auto y = lin->forward(x);
  ASSERT_TRUE(y.ok()) << y.error();
  EXPECT_EQ(y->shape(), (std::vector<size_t>{2, 2}));
  // Row [1, 2, 3] gives 1 - 3 + 10 = 8 and 0.5 * 6 + 20 = 23. Row [4, 5, 6] gives 4 - 6 + 10 = 8
  // and 0.5 * 15 + 20 = 27.5.
  const float want[] = {1 - 3 + 10, 3 + 20, 4 - 6 + 10, 7.5f + 20};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(y->data()[i], want[i]);

  // A zero-filled [2, 4] input; it is rejected only because its last dimension is not 3.
  auto bad_in = lin->forward(Tensor({2, 4}));
  ASSERT_FALSE(bad_in.ok());
  EXPECT_EQ(bad_in.error(), "linear layer expects inputs of width 3, got shape [2, 4]");

  struct Case {
    std::string prefix;
    size_t in, out;
    std::string error;
  };
  // The weight is found and checked before the bias. A wrong output count fails on the shape, a
  // missing bias fails after a valid weight, and an unknown prefix fails on the weight.
  const Case cases[] = {
      {"classifier", 3, 1, "shape mismatch for classifier.weight: expected [1, 3], got [2, 3]"},
      {"one", 3, 1, "missing tensor one.bias"},
      {"two", 3, 1, "missing tensor two.weight"},
  };
  for (const auto& c : cases) {
    auto r = Linear::load(root.pp(c.prefix), c.in, c.out);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quillbax::nn
