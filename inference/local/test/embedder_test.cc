// The text embedder: agreement with the reference computation, pooling
// properties, usage accounting and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "quillbax/infer/local/bert_config.h"
#include "quillbax/infer/local/encoders.h"
#include "quillbax/infer/usage.h"
#include "quillbax/tensor/nn.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::expected;
using testing::fixture;

constexpr float kTolerance = 1e-5f;

// Returns null instead of a failed result, after recording a non-fatal failure with the loader's
// text, so a caller can stop with ASSERT_TRUE on the pointer.
std::shared_ptr<const LocalEmbedder> load_embedder(const fs::path& dir, std::string_view repo) {
  auto e = LocalEmbedder::load(dir, repo);
  if (!e.ok()) ADD_FAILURE() << e.error();
  return e.ok() ? *e : nullptr;
}

std::vector<std::string> strings(const json& j) { return j.get<std::vector<std::string>>(); }

// Largest elementwise difference; infinity when the shapes differ.
float max_diff(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  // A different row count or row width gives infinity, which fails every EXPECT_LE against
  // kTolerance; for example {{1, 2}} against {{1}} never reaches the values.
  if (a.size() != b.size()) return INFINITY;
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return INFINITY;
    // For example a = {{1, 2}} and b = {{1, 2.5}} leaves worst at 0.5.
    for (size_t k = 0; k < a[i].size(); ++k) worst = std::max(worst, std::abs(a[i][k] - b[i][k]));
  }
  return worst;
}

// Our tokenizer's ids for the texts, to tell a tokenizer difference from a
// model difference when the vectors disagree.
std::vector<std::vector<uint32_t>> our_ids(const fs::path& tokenizer_json, const std::vector<std::string>& texts) {
  auto tok = tok::Tokenizer::from_file(tokenizer_json);
  EXPECT_TRUE(tok.ok()) << tok.error();
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto enc = tok->encode_batch(views, true);
  EXPECT_TRUE(enc.ok()) << enc.error();
  std::vector<std::vector<uint32_t>> ids;
  for (const auto& e : *enc) ids.push_back(e.ids);
  return ids;
}

// The registry is global and shared by every test, so each test that checks usage loads its
// embedder under its own repo name, and its row starts absent.
std::optional<LlmUsageRow> usage_row(const std::string& model) {
  return LlmUsageRegistry::GLOBAL().row(UsageKey{"local", model, "embedder", LlmCallKind::Embed});
}

// Drives the asynchronous path: builds one input per text, starts the operation and polls it once
// with a default Waker. A pending result throws, because this helper returns a value and cannot
// use ASSERT.
EmbedResult run(const LocalEmbedder& e, const std::vector<std::string>& texts) {
  std::vector<EmbedInput> inputs;
  for (const auto& t : texts) inputs.push_back(EmbedInput::from(t));
  auto op = e.embed(inputs);
  inputs.clear();  // the operation holds its own copies
  auto out = op->poll(Waker{});
  if (!out) throw std::runtime_error("the embed operation was not ready at its first poll");
  return std::move(*out);
}

// Token ids are compared before any vector, so a disagreement is blamed on the tokenizer first and
// on the model only when the ids match.
TEST(LocalEmbedderTest, MatchesTheReference) {
  for (const char* name : {"embedder", "embedder-prefixed"}) {
    SCOPED_TRACE(name);
    const json& exp = expected()[name];
    const auto texts = strings(exp["texts"]);
    ASSERT_EQ(our_ids(fixture(name) / "tokenizer.json", texts), exp["token_ids"].get<std::vector<std::vector<uint32_t>>>())
        << "our tokenizer disagrees with the reference tokenizer";
    auto e = load_embedder(fixture(name), "org/m");
    ASSERT_TRUE(e);
    auto vectors = e->embed_batch(texts);
    ASSERT_TRUE(vectors.ok()) << vectors.error().to_string();
    EXPECT_LE(max_diff(testing::to_vectors(*vectors), exp["vectors"].get<std::vector<std::vector<float>>>()), kTolerance);
  }
}

// Each text is embedded alone and inside the full batch. This checks that padding for the longer
// texts does not leak into a shorter text's vector, that each pooled vector has unit length, and
// that it has dim() entries.
TEST(LocalEmbedderTest, ATextEmbedsAloneAsInABatchWithLongerTexts) {
  auto e = load_embedder(fixture("embedder"), "org/m");
  ASSERT_TRUE(e);
  const auto texts = strings(expected()["embedder"]["texts"]);
  auto result = e->embed_batch(texts);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const auto batch = testing::to_vectors(*result);
  for (size_t i = 0; i < texts.size(); ++i) {
    auto result_alone = e->embed_batch(std::span(&texts[i], 1));
    ASSERT_TRUE(result_alone.ok()) << result_alone.error().to_string();
    const auto alone = testing::to_vectors(*result_alone);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_LE(max_diff(alone, {batch[i]}), kTolerance) << "text " << i;
    double norm = 0;
    // Summed in double so the norm check at 1e-5 is not swamped by float rounding.
    for (float x : alone[0]) norm += double(x) * x;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << "text " << i;
    EXPECT_EQ(alone[0].size(), e->dim());
  }
}

// Sets every type_id in the single-text template to 1 and checks that the tokenizer now emits 1s.
// The vectors must still match the reference computed with the unedited tokenizer, so the embedder
// does not pass the tokenizer's type ids to the model.
TEST(LocalEmbedderTest, TokenTypesAreAllZeroEvenWhenTheTokenizerSaysOtherwise) {
  testing::TempDir tmp;
  testing::copy_snapshot("embedder", tmp / "snap");
  json tj = json::parse(testing::read_file(tmp / "snap" / "tokenizer.json"));
  for (json& piece : tj["post_processor"]["single"])
    for (auto& [kind, v] : piece.items()) v["type_id"] = 1;
  testing::write_file(tmp / "snap" / "tokenizer.json", tj.dump());
  auto tok = tok::Tokenizer::from_file(tmp / "snap" / "tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const std::string_view probe[] = {"hello"};
  auto enc = tok->encode_batch(probe, true);
  ASSERT_TRUE(enc.ok());
  ASSERT_EQ((*enc)[0].type_ids, std::vector<uint32_t>((*enc)[0].ids.size(), 1u)) << "the edit did not take";

  auto e = load_embedder(tmp / "snap", "org/m");
  ASSERT_TRUE(e);
  const auto texts = strings(expected()["embedder"]["texts"]);
  auto vectors = e->embed_batch(texts);
  ASSERT_TRUE(vectors.ok()) << vectors.error().to_string();
  EXPECT_LE(max_diff(testing::to_vectors(*vectors), expected()["embedder"]["vectors"].get<std::vector<std::vector<float>>>()), kTolerance);
}

// Usage is recorded only by the operation from embed(). The direct embed_batch call below leaves
// calls at 2: one for the empty run and one for the five-text run.
TEST(LocalEmbedderTest, EmbedCompletesAtFirstPollAndAccountsEveryCall) {
  auto e = load_embedder(fixture("embedder"), "usage/ok");
  ASSERT_TRUE(e);
  EXPECT_FALSE(usage_row("usage/ok"));

  // An empty call: no tokenising, still one recorded call.
  auto empty = run(*e, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  auto row = usage_row("usage/ok");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->errors, 0u);
  EXPECT_EQ(row->input_tokens, 0u);

  // 4 bytes: 1, 5 bytes: 2, empty: 0, "é" (two bytes): 1, 9 bytes: 3.
  auto out = run(*e, {"abcd", "abcde", "", "\u00e9", "hello you"});
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 5u);
  // Exact equality, not a tolerance: both paths must give bit-identical vectors for the same
  // texts.
  auto direct = e->embed_batch(std::vector<std::string>{"abcd", "abcde", "", "\u00e9", "hello you"});
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(testing::to_vectors(*out), testing::to_vectors(*direct));

  row = usage_row("usage/ok");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->calls, 2u);
  EXPECT_EQ(row->errors, 0u);
  // The per-text counts above follow (bytes + 3) / 4, for example (9 + 3) / 4 = 3 for "hello you",
  // and they sum to 1 + 2 + 0 + 1 + 3 = 7.
  EXPECT_EQ(row->input_tokens, 7u);
  EXPECT_EQ(row->output_tokens, 0u);
  EXPECT_EQ(row->cost_micro_usd, 0u);
  EXPECT_EQ(row->list_cost_micro_usd, 0u);
  EXPECT_EQ(row->cost_source, CostSource::Free);
  // One sample per recorded call, matching calls = 2.
  EXPECT_EQ(LlmUsageRegistry::GLOBAL().samples(UsageKey{"local", "usage/ok", "embedder", LlmCallKind::Embed}).size(), 2u);
}

// The tensor library's own error for a forward pass over these texts.
std::string direct_forward_error(const fs::path& dir, const std::vector<std::string>& texts) {
  auto cfg = parse_bert_config(testing::read_file(dir / "config.json"));
  auto st = nn::SafeTensors::open(dir / "model.safetensors");
  auto model = nn::BertModel::load(*cfg, nn::WeightLookup(*st));
  auto tok = tok::Tokenizer::from_file(dir / "tokenizer.json");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto enc = tok->encode_batch(views, true);
  size_t len = 0;
  for (const auto& x : *enc) len = std::max(len, x.ids.size());
  std::vector<uint32_t> ids(texts.size() * len, 0), types(ids.size(), 0), mask(ids.size(), 0);
  for (size_t b = 0; b < texts.size(); ++b)
    for (size_t t = 0; t < (*enc)[b].ids.size(); ++t) ids[b * len + t] = (*enc)[b].ids[t], mask[b * len + t] = 1;
  auto out = (*model)->forward(ids, types, mask, texts.size(), len);
  // A fixed text, rather than an empty string, makes an unexpected success show up as a visible
  // mismatch.
  return out.ok() ? "(no error)" : out.error();
}

// One text is too long for the model, and the whole call fails even though "hello" alone would
// fit. The error carries the forward-pass text and is marked not retryable.
TEST(LocalEmbedderTest, ATextLongerThanThePositionTableFailsTheWholeCallAtForward) {
  auto e = load_embedder(fixture("embedder"), "usage/fail");
  ASSERT_TRUE(e);
  const std::string long_text = expected()["embedder"]["too_long"];
  // Guards the premise the test relies on: the stored token count of the long text is above 64.
  ASSERT_GT(expected()["embedder"]["too_long_tokens"].get<size_t>(), 64u);
  const std::vector<std::string> texts = {"hello", long_text};
  const std::string message = "local embedder 'usage/fail': forward: " + direct_forward_error(fixture("embedder"), texts);

  auto out = run(*e, texts);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "inference backend error (retryable=false): " + message);
  const auto* backend = std::get_if<InferError::Backend>(&out.error().which());
  ASSERT_NE(backend, nullptr);
  EXPECT_FALSE(backend->retryable);
  EXPECT_EQ(backend->message, message);

  auto row = usage_row("usage/fail");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->errors, 1u);
  // A failed call still counts its input: (5 + 3) / 4 = 2 for "hello" plus the same rounding-up
  // estimate for the long text.
  EXPECT_EQ(row->input_tokens, 2u + (long_text.size() + 3) / 4);
}

TEST(LocalEmbedderTest, TokenisingFailure) {
  auto e = load_embedder(fixture("embedder"), "org/m");
  ASSERT_TRUE(e);
  // The byte 0xff cannot occur in UTF-8, so the tokenizer rejects the second text. The embedder's
  // message must end with the tokenizer's own error text.
  const std::vector<std::string> texts = {"fine", "bad \xff byte"};
  auto tok = tok::Tokenizer::from_file(fixture("embedder") / "tokenizer.json");
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto direct = tok->encode_batch(views, true);
  ASSERT_FALSE(direct.ok());
  auto out = e->embed_batch(texts);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(),
            "inference backend error (retryable=false): local embedder 'org/m': tokenising: " + direct.error());
}

TEST(LocalEmbedderTest, NonFiniteValuesFailTheWholeCall) {
  // An infinite word-embedding row: any text holding that token turns to NaN.
  testing::TempDir tmp;
  testing::copy_snapshot("embedder", tmp / "snap");
  // The second id of the encoding of "fox" picks the word row that is overwritten below.
  const uint32_t bad = our_ids(tmp / "snap" / "tokenizer.json", {"fox"})[0][1];
  auto weights = testing::read_safetensors(tmp / "snap" / "model.safetensors");
  auto& word = weights.at("embeddings.word_embeddings.weight");
  auto values = testing::f32_values(word);
  // The word-embedding row is 32 floats wide, so row bad spans [bad * 32, bad * 32 + 32).
  for (size_t k = 0; k < 32; ++k) values[bad * 32 + k] = INFINITY;
  word = testing::f32_tensor(word.shape, values);
  testing::write_safetensors(tmp / "snap" / "model.safetensors", weights);

  auto e = load_embedder(tmp / "snap", "usage/nan");
  ASSERT_TRUE(e);
  // A text without the poisoned token still embeds. This call goes through embed_batch, so it adds
  // no usage row entry; the row below shows only the failed call.
  EXPECT_TRUE(e->embed_batch(std::vector<std::string>{"hello world"}).ok());
  // Only the second text holds the token, yet the non-finite check fails the entire batch.
  auto out = run(*e, {"hello world", "the quick brown fox"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(),
            "inference backend error (retryable=false): local embedder 'usage/nan': produced non-finite embedding "
            "values (a misbehaving device kernel?); set QUILLBAX_EMBEDDER_CPU=1 to force the CPU path");
  auto row = usage_row("usage/nan");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->errors, 1u);
}

TEST(LocalEmbedderTest, ManyThreadsShareOneEmbedder) {
  auto e = load_embedder(fixture("embedder"), "org/threads");
  ASSERT_TRUE(e);
  const auto texts = strings(expected()["embedder"]["texts"]);
  const auto want = expected()["embedder"]["vectors"].get<std::vector<std::vector<float>>>();
  // Each thread writes only its own slot, so no lock is needed. A failed run stores infinity,
  // which fails the final check.
  std::vector<float> worst(4, 0.0f);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < worst.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto out = run(*e, texts);
        if (!out.ok()) {
          worst[t] = INFINITY;
          return;
        }
        worst[t] = std::max(worst[t], max_diff(testing::to_vectors(*out), want));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (float w : worst) EXPECT_LE(w, kTolerance);
  // 4 threads times 3 rounds gives 12 recorded calls on the one shared embedder.
  EXPECT_EQ(usage_row("org/threads")->calls, 12u);
}

}  // namespace
}  // namespace quillbax::infer
