// RoBERTa-family encoders through the embedder and the cross-encoder:
// byte-level BPE (RoBERTa) and SentencePiece Unigram (XLM-RoBERTa) snapshots
// against the vectors and scores transformers computes for them
// (tools/encoders/make_roberta_fixtures.py).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::fixture;
using testing::read_file;

constexpr float kTolerance = 1e-5f;

const json& roberta_expected() {
  static const json j = json::parse(read_file(fixture("roberta-expected.json")));
  return j;
}

std::vector<std::vector<uint32_t>> id_rows(const std::vector<tok::Encoding>& encodings) {
  std::vector<std::vector<uint32_t>> ids;
  for (const auto& e : encodings) ids.push_back(e.ids);
  return ids;
}

// A copy of a snapshot with its config edited.
void copy_with_config(const std::string& name, const fs::path& to, const std::function<void(json&)>& edit) {
  testing::copy_snapshot(name, to);
  json j = json::parse(read_file(to / "config.json"));
  edit(j);
  testing::write_file(to / "config.json", j.dump(2));
}

struct EmbedCase {
  const char* name;      // test name
  const char* fixture;   // snapshot folder
  const char* camembert; // non-null: loaded with model_type camembert
};

void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }

class RobertaFamilyEmbedding : public ::testing::TestWithParam<EmbedCase> {};

TEST_P(RobertaFamilyEmbedding, MatchesTheReference) {
  const EmbedCase& c = GetParam();
  testing::TempDir tmp;
  fs::path dir = fixture(c.fixture);
  if (c.camembert != nullptr) {
    dir = tmp / "camembert";
    copy_with_config(c.fixture, dir, [](json& j) {
      j["model_type"] = "camembert";
      j["architectures"] = {"CamembertModel"};
    });
  }
  const json& exp = roberta_expected()[c.fixture];
  const auto texts = exp["texts"].get<std::vector<std::string>>();
  auto tok = tok::Tokenizer::from_file(dir / "tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto enc = tok->encode_batch(views, true);
  ASSERT_TRUE(enc.ok()) << enc.error();
  ASSERT_EQ(id_rows(*enc), exp["token_ids"].get<std::vector<std::vector<uint32_t>>>())
      << "our tokenizer disagrees with the reference tokenizer";

  auto e = LocalEmbedder::load(dir, "org/m");
  ASSERT_TRUE(e.ok()) << e.error();
  auto vectors = (*e)->embed_batch(texts);
  ASSERT_TRUE(vectors.ok()) << vectors.error().to_string();
  const auto want = exp["vectors"].get<std::vector<std::vector<float>>>();
  ASSERT_EQ(vectors->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ((*vectors)[i].vector.size(), want[i].size());
    for (size_t k = 0; k < want[i].size(); ++k)
      ASSERT_NEAR((*vectors)[i].vector[k], want[i][k], kTolerance) << "text " << i << " dim " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, RobertaFamilyEmbedding,
    ::testing::Values(
        // Byte-level BPE, encoder under roberta.; texts with the pad id among
        // their real tokens, a batch of mixed lengths padded with id 0.
        EmbedCase{"roberta", "roberta-embedder", nullptr},
        // Unigram, encoder at the root, truncated to 24 and padded to 32 with
        // <pad> by the tokenizer; multilingual texts.
        EmbedCase{"xlm_roberta", "xlmr-embedder", nullptr},
        // CamemBERT is the same network: the same weights, the same vectors.
        EmbedCase{"camembert", "xlmr-embedder", "camembert"}),
    [](const ::testing::TestParamInfo<EmbedCase>& p) { return std::string(p.param.name); });

// 64 tokens fit the 66-row table after pad_token_id 1; a text of more, with
// no truncation declared, fails the call at the forward pass.
TEST(RobertaFamilyTest, ATextBeyondThePositionTableFailsAtForward) {
  const json& exp = roberta_expected()["roberta-embedder"];
  const size_t tokens = exp["too_long_tokens"];
  ASSERT_GT(tokens, 64u);
  auto e = LocalEmbedder::load(fixture("roberta-embedder"), "org/m");
  ASSERT_TRUE(e.ok()) << e.error();
  const std::vector<std::string> texts = {"hello world", exp["too_long"].get<std::string>()};
  auto vectors = (*e)->embed_batch(texts);
  ASSERT_FALSE(vectors.ok());
  EXPECT_EQ(vectors.error().to_string(),
            "inference backend error (retryable=false): local embedder 'org/m': forward: row 1 needs position id 66 "
            "at position 64, outside max_position_embeddings 66 (positions count from pad_token_id + 1 = 2)");
}

class RobertaFamilyScores : public ::testing::TestWithParam<const char*> {};

TEST_P(RobertaFamilyScores, MatchTheReference) {
  const char* name = GetParam();
  const json& exp = roberta_expected()[name];
  const std::string query = exp["query"];
  const auto docs = exp["documents"].get<std::vector<std::string>>();
  ASSERT_EQ(docs.size(), 33u);  // two chunks

  // The pairs as the cross-encoder cuts them: 42 positions hold 40 tokens.
  const size_t truncation = roberta_expected()["rerank_truncation"];
  ASSERT_EQ(truncation, 40u);
  auto tok = tok::Tokenizer::from_file(fixture(name) / "tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  ASSERT_TRUE(tok->set_truncation(tok::TruncationParams{truncation, 0, tok::TruncationStrategy::OnlySecond,
                                                        tok::TruncationDirection::Right})
                  .ok());
  std::vector<tok::TextPair> pairs;
  for (const auto& d : docs) pairs.emplace_back(query, d);
  auto enc = tok->encode_pair_batch(pairs, true);
  ASSERT_TRUE(enc.ok()) << enc.error();
  const auto ids = id_rows(*enc);
  ASSERT_EQ(ids, exp["token_ids"].get<std::vector<std::vector<uint32_t>>>())
      << "our tokenizer disagrees with the reference tokenizer";
  EXPECT_EQ(ids.back().size(), truncation) << "the last document should be cut to the truncation length";

  auto r = LocalCrossEncoder::load(fixture(name), "org/ce");
  ASSERT_TRUE(r.ok()) << r.error();
  auto scores = (*r)->rerank_batch(query, docs);
  ASSERT_TRUE(scores.ok()) << scores.error();
  const auto want = exp["scores"].get<std::vector<float>>();
  ASSERT_EQ(scores->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*scores)[i], want[i], kTolerance) << "document " << i;

  // A query that leaves no room for the document fails the whole call.
  auto refused = (*r)->rerank_batch(exp["long_query"].get<std::string>(), std::span(docs.data(), 2));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("local reranker 'org/ce': tokenising: ")) << refused.error();
}

INSTANTIATE_TEST_SUITE_P(Snapshots, RobertaFamilyScores, ::testing::Values("roberta-reranker", "xlmr-reranker"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string s = p.param;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

}  // namespace
}  // namespace quillbax::infer
