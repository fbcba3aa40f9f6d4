// The cross-encoder reranker: agreement with the reference computation,
// chunking, truncation, the logistic function and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::expected;
using testing::fixture;
using testing::RawTensors;

// An absolute bound per score.
constexpr float kTolerance = 1e-5f;

std::shared_ptr<const LocalCrossEncoder> load_reranker(const fs::path& dir, std::string_view repo = "org/ce") {
  // A failed load is recorded as a non-fatal failure and returns nullptr, so each caller's
  // ASSERT_TRUE(r) stops the test.
  auto r = LocalCrossEncoder::load(dir, repo);
  if (!r.ok()) ADD_FAILURE() << r.error();
  return r.ok() ? *r : nullptr;
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Differing lengths return infinity, so any tolerance check fails.
  if (a.size() != b.size()) return INFINITY;
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// The fixture's tokenizer with the cross-encoder's truncation.
tok::Tokenizer pair_tokenizer(const fs::path& dir) {
  auto tok = tok::Tokenizer::from_file(dir / "tokenizer.json");
  // Throws, because ASSERT cannot be used in a function that returns a value.
  if (!tok.ok()) throw std::runtime_error(tok.error());
  const size_t max_length = expected()["rerank_truncation"].get<size_t>();
  // OnlySecond cuts only the document, from its right end, to the length recorded in the expected
  // fixture.
  auto st = tok->set_truncation(
      tok::TruncationParams{max_length, 0, tok::TruncationStrategy::OnlySecond, tok::TruncationDirection::Right});
  if (!st.ok()) throw std::runtime_error(st.error());
  return std::move(*tok);
}

Result<std::vector<tok::Encoding>> encode_pairs(const tok::Tokenizer& tok, const std::string& query,
                                                const std::vector<std::string>& docs) {
  std::vector<tok::TextPair> pairs;
  // One pair per document, with the query always first.
  for (const auto& d : docs) pairs.emplace_back(query, d);
  return tok.encode_pair_batch(pairs, true);
}

// Rewrites the snapshot's weights in place; later loads see the edited tensors.
void edit_weights(const fs::path& dir, const std::function<void(RawTensors&)>& edit) {
  RawTensors t = testing::read_safetensors(dir / "model.safetensors");
  edit(t);
  testing::write_safetensors(dir / "model.safetensors", t);
}

TEST(CrossEncoderTest, MatchesTheReference) {
  for (const char* name : {"reranker", "reranker-nopooler"}) {
    SCOPED_TRACE(name);
    const json& exp = expected()[name];
    const std::string query = exp["query"];
    const auto docs = exp["documents"].get<std::vector<std::string>>();
    ASSERT_EQ(docs.size(), 33u);  // two chunks

    auto enc = encode_pairs(pair_tokenizer(fixture(name)), query, docs);
    ASSERT_TRUE(enc.ok()) << enc.error();
    std::vector<std::vector<uint32_t>> ids;
    for (const auto& e : *enc) ids.push_back(e.ids);
    // Token ids are checked before scores, so a tokenizer mismatch is not mistaken for a network
    // error.
    ASSERT_EQ(ids, exp["token_ids"].get<std::vector<std::vector<uint32_t>>>())
        << "our tokenizer disagrees with the reference tokenizer";
    // 64 is the truncation length these fixtures expect.
    EXPECT_EQ(ids.back().size(), 64u) << "the last document should be cut to the truncation length";

    auto r = load_reranker(fixture(name));
    ASSERT_TRUE(r);
    auto scores = r->rerank_batch(query, docs);
    ASSERT_TRUE(scores.ok()) << scores.error();
    EXPECT_LE(max_diff(*scores, exp["scores"].get<std::vector<float>>()), kTolerance);
  }
}

TEST(CrossEncoderTest, NoDocumentsNoWork) {
  auto r = load_reranker(fixture("reranker"));
  ASSERT_TRUE(r);
  // Even a query the tokenizer would refuse: nothing is tokenised.
  auto scores = r->rerank_batch(expected()["reranker"]["long_query"].get<std::string>(), {});
  ASSERT_TRUE(scores.ok()) << scores.error();
  EXPECT_TRUE(scores->empty());
}

TEST(CrossEncoderTest, AScoreDoesNotDependOnItsNeighbours) {
  auto r = load_reranker(fixture("reranker"));
  ASSERT_TRUE(r);
  const std::string query = expected()["reranker"]["query"];
  auto docs = expected()["reranker"]["documents"].get<std::vector<std::string>>();
  auto all = r->rerank_batch(query, docs);
  ASSERT_TRUE(all.ok()) << all.error();
  // Scores documents 0, 4, …, 32 one at a time (9 of the 33) and compares each with its score in
  // the full batch.
  for (size_t i = 0; i < docs.size(); i += 4) {
    auto alone = r->rerank_batch(query, std::span(&docs[i], 1));
    ASSERT_TRUE(alone.ok()) << alone.error();
    EXPECT_NEAR((*alone)[0], (*all)[i], kTolerance) << "document " << i;
  }
  // Reversed: the long document now shares the first chunk with others.
  std::vector<std::string> reversed(docs.rbegin(), docs.rend());
  auto back = r->rerank_batch(query, reversed);
  ASSERT_TRUE(back.ok()) << back.error();
  // Reverses the scores back to the original order before comparing.
  std::vector<float> unreversed(back->rbegin(), back->rend());
  EXPECT_LE(max_diff(unreversed, *all), kTolerance);
}

TEST(CrossEncoderTest, AQueryTooLongForAnyDocumentFailsTheWholeCall) {
  auto r = load_reranker(fixture("reranker"), "cross/enc");
  ASSERT_TRUE(r);
  const std::string query = expected()["reranker"]["long_query"];
  const std::vector<std::string> docs = {"paris", "the river bank"};
  // The tokenizer's own error is produced directly, so the reranker's message can be compared
  // exactly.
  auto direct = encode_pairs(pair_tokenizer(fixture("reranker")), query, docs);
  ASSERT_FALSE(direct.ok());
  auto scores = r->rerank_batch(query, docs);
  ASSERT_FALSE(scores.ok());
  EXPECT_EQ(scores.error(), "local reranker 'cross/enc': tokenising: " + direct.error());
}

TEST(CrossEncoderTest, NonFiniteLogitInTheLastChunkFailsTheWholeCall) {
  testing::TempDir tmp;
  testing::copy_snapshot("reranker", tmp / "snap");
  const std::string query = expected()["reranker"]["query"];
  const auto docs = expected()["reranker"]["documents"].get<std::vector<std::string>>();
  // A token that only the last document holds gets an infinite embedding.
  auto enc = encode_pairs(pair_tokenizer(fixture("reranker")), query, docs);
  ASSERT_TRUE(enc.ok());
  std::set<uint32_t> elsewhere;
  // Collects every id from all documents except the last.
  for (size_t i = 0; i + 1 < enc->size(); ++i) elsewhere.insert((*enc)[i].ids.begin(), (*enc)[i].ids.end());
  std::optional<uint32_t> bad;
  for (uint32_t id : enc->back().ids)
    if (!elsewhere.count(id)) bad = id;
  ASSERT_TRUE(bad) << "the last document shares all its tokens";
  edit_weights(tmp / "snap", [&](RawTensors& t) {
    auto& word = t.at("bert.embeddings.word_embeddings.weight");
    auto values = testing::f32_values(word);
    // Overwrites the 32 values of that id's word-embedding row, the fixture's hidden width.
    for (size_t k = 0; k < 32; ++k) values[*bad * 32 + k] = NAN;
    word = testing::f32_tensor(word.shape, values);
  });
  auto r = load_reranker(tmp / "snap", "cross/enc");
  ASSERT_TRUE(r);
  // The first 32 documents exclude the poisoned one and succeed. The full call puts it in the
  // second chunk and must fail as a whole.
  auto first32 = r->rerank_batch(query, std::span(docs).first(32));
  EXPECT_TRUE(first32.ok()) << first32.error();
  auto scores = r->rerank_batch(query, docs);
  ASSERT_FALSE(scores.ok());
  EXPECT_EQ(scores.error(),
            "local reranker 'cross/enc': produced non-finite logits (a misbehaving device kernel?); set "
            "QUILLBAX_EMBEDDER_CPU=1 to force the CPU path");
}

TEST(CrossEncoderTest, LogisticOfExtremeLogits) {
  // A classifier with zero weights: the logit is its bias.
  struct Case {
    float bias;
    float score;
  };
  // Scores are compared exactly, so each must equal its float expression bit for bit. exp(-200)
  // underflows to 0 in float, while exp(-90) is still a nonzero subnormal.
  const Case cases[] = {
      {0.0f, 0.5f},
      {1.0f, 1.0f / (1.0f + std::exp(-1.0f))},
      {-1.0f, std::exp(-1.0f) / (std::exp(-1.0f) + 1.0f)},
      {100.0f, 1.0f},
      {-200.0f, 0.0f},
      {-90.0f, std::exp(-90.0f) / (std::exp(-90.0f) + 1.0f)},
      {3.0e38f, 1.0f},
      {-3.0e38f, 0.0f},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so one case's edit never reaches the next.
    testing::TempDir tmp;
    testing::copy_snapshot("reranker-nopooler", tmp / "snap");
    edit_weights(tmp / "snap", [&](RawTensors& t) {
      // Zero weights make the logit equal the bias for any input, so both documents get the same
      // score.
      t["classifier.weight"] = testing::f32_tensor({1, 32}, std::vector<float>(32, 0.0f));
      t["classifier.bias"] = testing::f32_tensor({1}, {c.bias});
    });
    auto r = load_reranker(tmp / "snap");
    ASSERT_TRUE(r);
    auto scores = r->rerank_batch("q", std::vector<std::string>{"a", "b"});
    ASSERT_TRUE(scores.ok()) << scores.error();
    EXPECT_EQ(*scores, std::vector<float>(2, c.score)) << "bias " << c.bias;
  }
}

TEST(CrossEncoderTest, TruncationIsAtLeastSixteenTokens) {
  // With an 8-row position table the pairs are cut at 16, not 8: a 12-token
  // pair is left whole and the encoder refuses it.
  testing::TempDir tmp;
  testing::copy_snapshot("reranker", tmp / "snap");
  // The config drops to 8 positions and the tensor is cut to 8 rows, keeping the two consistent.
  json cfg = json::parse(testing::read_file(tmp / "snap" / "config.json"));
  cfg["max_position_embeddings"] = 8;
  testing::write_file(tmp / "snap" / "config.json", cfg.dump());
  edit_weights(tmp / "snap", [](RawTensors& t) {
    auto& pos = t.at("bert.embeddings.position_embeddings.weight");
    pos.shape = {8, 32};
    // 8 rows x 32 values x 4 bytes = 1024 bytes; resizing keeps the first 8 rows.
    pos.bytes.resize(8 * 32 * 4);
  });
  auto r = load_reranker(tmp / "snap", "cross/enc");
  ASSERT_TRUE(r);

  auto tok = tok::Tokenizer::from_file(tmp / "snap" / "tokenizer.json");
  ASSERT_TRUE(tok.ok());
  std::string doc;
  // Adds one "a " at a time until the pair holds at least 12 tokens.
  for (int words = 1;; ++words) {
    doc += "a ";
    auto enc = encode_pairs(*tok, "q", {doc});
    ASSERT_TRUE(enc.ok());
    if ((*enc)[0].ids.size() >= 12) break;
  }
  // A short pair fits within 8 positions and succeeds.
  EXPECT_TRUE(r->rerank_batch("q", std::vector<std::string>{"a"}).ok());
  auto scores = r->rerank_batch("q", std::vector<std::string>{"a", doc});
  ASSERT_FALSE(scores.ok());
  // rfind(prefix, 0) == 0 tests for a prefix. The failure comes from the forward pass, not from
  // tokenising, because a cut at 16 leaves the 12-token pair whole.
  EXPECT_EQ(scores.error().rfind("local reranker 'cross/enc': forward: ", 0), 0u) << scores.error();
}

TEST(CrossEncoderTest, ManyThreadsShareOneCrossEncoder) {
  auto r = load_reranker(fixture("reranker"));
  ASSERT_TRUE(r);
  const std::string query = expected()["reranker"]["query"];
  const auto docs = expected()["reranker"]["documents"].get<std::vector<std::string>>();
  const auto want = expected()["reranker"]["scores"].get<std::vector<float>>();
  // One slot per thread, and each thread writes only its own index.
  std::vector<float> worst(4, 0.0f);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < worst.size(); ++t) {
    // Copies t and shares the rest; each thread runs the full batch twice.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        auto scores = r->rerank_batch(query, docs);
        // A failed call counts as infinity, so it fails the check below.
        worst[t] = std::max(worst[t], scores.ok() ? max_diff(*scores, want) : INFINITY);
      }
    });
  }
  // Every thread is joined before worst is read.
  for (auto& th : threads) th.join();
  for (float w : worst) EXPECT_LE(w, kTolerance);
}

}  // namespace
}  // namespace quillbax::infer
