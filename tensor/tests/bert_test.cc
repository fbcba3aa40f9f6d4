#include "quillbax/tensor/bert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "test_util.h"

namespace quillbax::nn {
namespace {

using testing::fixture;
using testing::read_config;
using testing::read_text;

struct Reference {
  size_t batch, seq_len;
  std::vector<uint32_t> ids, types, mask;
  std::vector<std::pair<size_t, size_t>> positions;
  std::vector<std::vector<float>> hidden;
  std::vector<float> logits;
};

Reference read_reference(const std::string& name) {
  auto j = nlohmann::json::parse(read_text(fixture(name) / "reference.json"));
  Reference r;
  r.batch = j.at("batch");
  r.seq_len = j.at("seq_len");
  r.ids = j.at("ids").get<std::vector<uint32_t>>();
  r.types = j.at("type_ids").get<std::vector<uint32_t>>();
  r.mask = j.at("mask").get<std::vector<uint32_t>>();
  for (const auto& p : j.at("positions")) r.positions.emplace_back(p[0].get<size_t>(), p[1].get<size_t>());
  r.hidden = j.at("hidden").get<std::vector<std::vector<float>>>();
  if (j.contains("logits")) r.logits = j.at("logits").get<std::vector<float>>();
  return r;
}

std::shared_ptr<const BertModel> load_model(const std::string& name) {
  auto st = SafeTensors::open(fixture(name) / "model.safetensors");
  EXPECT_TRUE(st.ok()) << st.error();
  auto m = BertModel::load(read_config(fixture(name)), WeightLookup(*st));
  EXPECT_TRUE(m.ok()) << m.error();
  return m.ok() ? *m : nullptr;
}

class ReferenceCheckpoint : public ::testing::TestWithParam<const char*> {};

// Our forward pass against the hidden states transformers computed for the
// same weights and the same padded batch: every real position, position 0
// of every row (left padding included) and every position of a row of
// padding only.
TEST_P(ReferenceCheckpoint, MatchesRecordedHiddenStates) {
  const std::string name = GetParam();
  auto model = load_model(name);
  ASSERT_NE(model, nullptr);
  const Reference ref = read_reference(name);
  auto out = model->forward(ref.ids, ref.types, ref.mask, ref.batch, ref.seq_len);
  ASSERT_TRUE(out.ok()) << out.error();
  const size_t h = model->config().hidden_size;
  ASSERT_EQ(out->shape(), (std::vector<size_t>{ref.batch, ref.seq_len, h}));
  float worst = 0;
  for (size_t p = 0; p < ref.positions.size(); ++p) {
    auto [b, t] = ref.positions[p];
    const float* got = out->data() + (b * ref.seq_len + t) * h;
    for (size_t j = 0; j < h; ++j) {
      ASSERT_NEAR(got[j], ref.hidden[p][j], 1e-5f) << name << " row " << b << " position " << t << " dim " << j;
      worst = std::max(worst, std::abs(got[j] - ref.hidden[p][j]));
    }
  }
  // Padding positions other than 0 are returned as zeros, except in a row of
  // padding only, which is computed whole (and compared above).
  for (size_t b = 0; b < ref.batch; ++b) {
    bool any_real = false;
    for (size_t t = 0; t < ref.seq_len; ++t) any_real = any_real || ref.mask[b * ref.seq_len + t] != 0;
    if (!any_real) continue;
    for (size_t t = 1; t < ref.seq_len; ++t) {
      if (ref.mask[b * ref.seq_len + t] != 0) continue;
      for (size_t j = 0; j < h; ++j)
        ASSERT_EQ(out->data()[(b * ref.seq_len + t) * h + j], 0.0f) << name << " row " << b << " position " << t;
    }
  }
  RecordProperty("max_abs_error", std::to_string(worst));

  if (!ref.logits.empty()) {
    // The cross-encoder heads on top: optional pooler (tanh), classifier.
    auto st = SafeTensors::open(fixture(name) / "model.safetensors").value();
    WeightLookup root(st);
    auto first = Tensor::zeros({ref.batch, h}).value();
    for (size_t b = 0; b < ref.batch; ++b)
      std::copy_n(out->data() + b * ref.seq_len * h, h, first.data() + b * h);
    Tensor pooled = first;
    if (st->contains("bert.pooler.dense.weight")) {
      auto pooler = Linear::load(root.pp("bert").pp("pooler").pp("dense"), h, h);
      ASSERT_TRUE(pooler.ok()) << pooler.error();
      pooled = pooler->forward(first).value();
      for (float& v : pooled.values()) v = std::tanh(v);
    }
    auto cls = Linear::load(root.pp("classifier"), h, 1);
    ASSERT_TRUE(cls.ok()) << cls.error();
    auto logits = cls->forward(pooled);
    ASSERT_TRUE(logits.ok()) << logits.error();
    for (size_t b = 0; b < ref.batch; ++b) EXPECT_NEAR(logits->data()[b], ref.logits[b], 1e-5f) << "row " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceCheckpoint,
                         ::testing::Values("bert-gelu-f32", "bert-prefixed-f16", "bert-relu-bf16",
                                           "bert-gelu-tanh-f16", "rerank-pooler-f32", "rerank-no-pooler-f16",
                                           // Positions from pad_token_id + 1, following the ids: rows
                                           // padded with 0, real tokens spelled with the pad id, a row
                                           // left-padded with the pad id.
                                           "roberta-gelu-f32", "xlmr-gelu-f32"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string s = p.param;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

// A row's states do not depend on the other rows of its batch or on how far
// it is padded.
TEST(BertForward, RowIndependentOfBatchAndPadding) {
  auto model = load_model("bert-gelu-f32");
  ASSERT_NE(model, nullptr);
  const Reference ref = read_reference("bert-gelu-f32");
  const size_t h = model->config().hidden_size, L = ref.seq_len;
  auto full = model->forward(ref.ids, ref.types, ref.mask, ref.batch, L).value();
  // Row 1 alone, unpadded (its 3 real tokens).
  std::vector<uint32_t> ids(ref.ids.begin() + L, ref.ids.begin() + L + 3), zeros(3, 0), ones(3, 1);
  auto alone = model->forward(ids, zeros, ones, 1, 3).value();
  for (size_t t = 0; t < 3; ++t)
    for (size_t j = 0; j < h; ++j)
      EXPECT_NEAR(alone.data()[t * h + j], full.data()[(L + t) * h + j], 1e-5f);
}

// A row that is all padding is computed as the padded model would: uniform
// attention over every position. Its position 0 must be finite and equal
// for any batch it is in.
TEST(BertForward, AllPaddingRow) {
  auto model = load_model("bert-gelu-f32");
  ASSERT_NE(model, nullptr);
  std::vector<uint32_t> ids = {5, 6, 7, 0, 0, 0}, types(6, 0), mask = {1, 1, 1, 0, 0, 0};
  auto a = model->forward(ids, types, mask, 2, 3).value();
  std::vector<uint32_t> ids1 = {0, 0, 0}, types1(3, 0), mask1(3, 0);
  auto b = model->forward(ids1, types1, mask1, 1, 3).value();
  const size_t h = model->config().hidden_size;
  for (size_t j = 0; j < 3 * h; ++j) {
    ASSERT_TRUE(std::isfinite(a.data()[3 * h + j]));
    EXPECT_NEAR(a.data()[3 * h + j], b.data()[j], 1e-6f);
  }
}

TEST(BertForward, InputErrors) {
  auto model = load_model("bert-gelu-f32");  // vocab 1024, 64 positions, 2 types
  ASSERT_NE(model, nullptr);
  std::vector<uint32_t> ok = {1, 2, 3, 4}, zero(4, 0), one(4, 1);
  struct Case {
    std::vector<uint32_t> ids, types, mask;
    size_t batch, len;
    std::string error;
  };
  std::vector<uint32_t> long_ids(65, 1), long_zero(65, 0), long_one(65, 1);
  const Case cases[] = {
      {{1, 2, 3}, zero, one, 2, 2, "token ids hold 3 values, expected 2 x 2 = 4"},
      {ok, {0, 0}, one, 2, 2, "token type ids hold 2 values, expected 2 x 2 = 4"},
      {ok, zero, {1}, 2, 2, "attention mask hold 1 values, expected 2 x 2 = 4"},
      {long_ids, long_zero, long_one, 1, 65, "sequence length 65 exceeds max_position_embeddings 64"},
      {{1, 2, 1024, 4}, zero, one, 2, 2, "token id 1024 at row 1 position 0 is outside the vocabulary of 1024"},
      {{1, 2, 3, 4000000000u}, zero, one, 2, 2,
       "token id 4000000000 at row 1 position 1 is outside the vocabulary of 1024"},
      {ok, {0, 2, 0, 0}, one, 2, 2, "token type id 2 at row 0 position 1 is outside type_vocab_size 2"},
      {ok, zero, {1, 1, 1, 2}, 2, 2, "attention mask value 2 at row 1 position 1 is not 0 or 1"},
  };
  for (const auto& c : cases) {
    auto r = model->forward(c.ids, c.types, c.mask, c.batch, c.len);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Empty batches are not errors.
  auto empty = model->forward({}, {}, {}, 0, 5);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->shape(), (std::vector<size_t>{0, 5, 32}));
}

// Under AfterPad only the computed positions must fit the table: real
// tokens, position 0, rows of padding only. A token spelled with the pad id
// takes the pad position and leaves a row room for one more token.
TEST(BertForward, PositionsAfterPadFitTheTable) {
  auto model = load_model("roberta-gelu-f32");  // pad_token_id 1, 14 positions: 12 tokens
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->config().positions, Positions::AfterPad);
  struct Case {
    const char* what;
    std::vector<uint32_t> ids, mask;
    std::string error;  // "" for success
  };
  std::vector<uint32_t> twelve(12, 7), thirteen(13, 7), ones12(12, 1), ones13(13, 1);
  std::vector<uint32_t> with_pad = thirteen;
  with_pad[5] = 1;
  std::vector<uint32_t> padded(13, 0), padded_mask(13, 0);
  std::fill_n(padded.begin(), 12, 7);
  std::fill_n(padded_mask.begin(), 12, 1);
  const Case cases[] = {
      {"twelve tokens fill the table", twelve, ones12, ""},
      {"a thirteenth token does not fit", thirteen, ones13,
       "row 0 needs position id 14 at position 12, outside max_position_embeddings 14 (positions count from "
       "pad_token_id + 1 = 2)"},
      {"one of thirteen spelled with the pad id", with_pad, ones13, ""},
      {"a padding position beyond the table is not computed", padded, padded_mask, ""},
      {"a row of padding only is computed whole", std::vector<uint32_t>(13, 0), std::vector<uint32_t>(13, 0),
       "row 0 needs position id 14 at position 12, outside max_position_embeddings 14 (positions count from "
       "pad_token_id + 1 = 2)"},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> types(c.ids.size(), 0);
    auto r = model->forward(c.ids, types, c.mask, 1, c.ids.size());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }

  // A table with no row after the pad id cannot hold a token.
  BertConfig cfg = model->config();
  cfg.max_position_embeddings = 2;
  auto st = SafeTensors::open(fixture("roberta-gelu-f32") / "model.safetensors");
  ASSERT_TRUE(st.ok()) << st.error();
  auto bad = BertModel::load(cfg, WeightLookup(*st));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "max_position_embeddings 2 leaves no position after pad_token_id 1 (positions count from pad_token_id + 1)");
}

// A random model wide enough that a text computed alone has its products cut
// into several column chunks (a partial last one too) and its LayerNorms
// into several row chunks, shared by the threads of a team; in a batch of
// more texts than threads the same rows are computed by row groups, each
// product whole. Both must agree, with weights packed as floats and as
// halves, on texts below and above the few-row kernel's row limit.
TEST(BertForward, OneTextAloneMatchesItsRowsInABatch) {
  BertConfig cfg;
  cfg.vocab_size = 64;
  cfg.hidden_size = 128;  // QKV 384 columns: four chunks; H 128: two
  cfg.num_hidden_layers = 2;
  cfg.num_attention_heads = 4;
  cfg.intermediate_size = 200;  // 96 + 96 + 8
  cfg.max_position_embeddings = 64;
  cfg.type_vocab_size = 2;
  cfg.layer_norm_eps = 1e-12;
  const size_t h = cfg.hidden_size, im = cfg.intermediate_size;
  for (const bool halves : {false, true}) {
    SCOPED_TRACE(halves ? "weights exactly halves" : "float weights");
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 0.05f);
    testing::F32File f;
    auto add = [&](const std::string& name, std::vector<size_t> shape, bool ones = false) {
      size_t n = 1;
      for (size_t x : shape) n *= x;
      std::vector<float> v(n);
      for (float& x : v) {
        x = ones ? 1.0f + d(rng) : d(rng);
        if (halves) x = std::round(x * 4096.0f) / 4096.0f;
      }
      f.add(name, std::move(shape), v);
    };
    add("embeddings.word_embeddings.weight", {cfg.vocab_size, h});
    add("embeddings.position_embeddings.weight", {cfg.max_position_embeddings, h});
    add("embeddings.token_type_embeddings.weight", {cfg.type_vocab_size, h});
    add("embeddings.LayerNorm.weight", {h}, true);
    add("embeddings.LayerNorm.bias", {h});
    for (size_t l = 0; l < cfg.num_hidden_layers; ++l) {
      const std::string p = "encoder.layer." + std::to_string(l) + ".";
      for (const char* q : {"attention.self.query", "attention.self.key", "attention.self.value",
                            "attention.output.dense"}) {
        add(p + q + ".weight", {h, h});
        add(p + q + ".bias", {h});
      }
      add(p + "attention.output.LayerNorm.weight", {h}, true);
      add(p + "attention.output.LayerNorm.bias", {h});
      add(p + "intermediate.dense.weight", {im, h});
      add(p + "intermediate.dense.bias", {im});
      add(p + "output.dense.weight", {h, im});
      add(p + "output.dense.bias", {h});
      add(p + "output.LayerNorm.weight", {h}, true);
      add(p + "output.LayerNorm.bias", {h});
    }
    auto st = SafeTensors::from_bytes(f.bytes());
    ASSERT_TRUE(st.ok()) << st.error();
    auto model = BertModel::load(cfg, WeightLookup(*st));
    ASSERT_TRUE(model.ok()) << model.error();

    // Three texts of 10, 40 and 17 tokens, padded to 40.
    const size_t L = 40, lens[] = {10, 40, 17};
    std::vector<uint32_t> ids(3 * L, 0), types(3 * L, 0), mask(3 * L, 0);
    for (size_t b = 0; b < 3; ++b)
      for (size_t t = 0; t < lens[b]; ++t) {
        ids[b * L + t] = static_cast<uint32_t>((b * 17 + t * 5 + 1) % cfg.vocab_size);
        types[b * L + t] = t % 2;
        mask[b * L + t] = 1;
      }
    auto batch = (*model)->forward(ids, types, mask, 3, L);
    ASSERT_TRUE(batch.ok()) << batch.error();
    for (size_t b = 0; b < 3; ++b) {
      SCOPED_TRACE(::testing::Message() << "text " << b << " of " << lens[b] << " tokens");
      const size_t n = lens[b];
      std::vector<uint32_t> one_ids(ids.begin() + b * L, ids.begin() + b * L + n),
          one_types(types.begin() + b * L, types.begin() + b * L + n), one_mask(n, 1);
      auto alone = (*model)->forward(one_ids, one_types, one_mask, 1, n);
      ASSERT_TRUE(alone.ok()) << alone.error();
      float worst = 0;
      for (size_t i = 0; i < n * h; ++i)
        worst = std::max(worst, std::abs(alone->data()[i] - batch->data()[b * L * h + i]));
      EXPECT_LT(worst, 2e-5f);
    }
  }
}

TEST(BertForward, ConcurrentCallsAgree) {
  auto model = load_model("bert-gelu-f32");
  ASSERT_NE(model, nullptr);
  const Reference ref = read_reference("bert-gelu-f32");
  auto expected = model->forward(ref.ids, ref.types, ref.mask, ref.batch, ref.seq_len).value();
  std::vector<std::thread> threads;
  std::vector<int> same(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = model->forward(ref.ids, ref.types, ref.mask, ref.batch, ref.seq_len);
        if (!r.ok()) return;
        bool eq = true;
        for (size_t j = 0; j < r->numel(); ++j) eq = eq && std::abs(r->data()[j] - expected.data()[j]) <= 1e-6f;
        same[i] += eq;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(same[i], 5) << "thread " << i;
}

}  // namespace
}  // namespace quillbax::nn
