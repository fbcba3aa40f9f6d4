// The embedder works through a batch in slices of a token budget: the
// vectors, and the message of a failing call, are those of a single pass over
// the whole batch whatever the budget. The vectors agree to float rounding,
// not bit for bit: the matrix library computes a product of fewer than 16
// rows along another path, so a text whose pass has few tokens may differ in
// its last bit (as it already does between a batch and the text alone).
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

using testing::expected;
using testing::fixture;
using Budget = LocalEmbedder::SliceBudget;

constexpr size_t kAll = std::numeric_limits<size_t>::max();
constexpr Budget kOnePass{kAll, kAll};

// Texts of 0 to 20 words (up to about 50 tokens of the fixture's 64
// positions), in no order of length, more than one tokeniser block.
std::vector<std::string> varied_texts(size_t n) {
  const std::vector<std::string> words = {"hello", "world", "the", "quick", "brown", "fox", "Caf\u00e9",
                                          "na\u00efve", "a", "jumps", "over", "lazy", "dog", "!", "r\u00e9sum\u00e9"};
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (size_t i = 0; i < n; ++i) {
    std::string t;
    const size_t count = rng() % 21;
    for (size_t w = 0; w < count; ++w) t += (w ? " " : "") + words[rng() % words.size()];
    texts.push_back(t);
  }
  return texts;
}

std::shared_ptr<const LocalEmbedder> load(const std::string& repo) {
  auto e = LocalEmbedder::load(fixture("embedder"), repo);
  if (!e.ok()) ADD_FAILURE() << e.error();
  return e.ok() ? *e : nullptr;
}

TEST(EmbedderSlices, VectorsAreThoseOfOnePass) {
  auto e = load("org/m");
  ASSERT_TRUE(e);
  const auto texts = varied_texts(600);
  auto one = e->embed_batch(texts, kOnePass);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  ASSERT_EQ(one->size(), texts.size());
  // One text per pass; a few short texts per pass (slices of changing
  // length L); a bound on padded positions only; the default budget.
  for (const Budget budget : {Budget{1, 1}, Budget{40, kAll}, Budget{kAll, 150}, Budget{97, 333},
                              LocalEmbedder::kSliceBudget}) {
    SCOPED_TRACE(::testing::Message() << "budget " << budget.tokens << " tokens, " << budget.positions << " positions");
    auto sliced = e->embed_batch(texts, budget);
    ASSERT_TRUE(sliced.ok()) << sliced.error().to_string();
    ASSERT_EQ(sliced->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto got = (*sliced)[i].vector, want = (*one)[i].vector;
      ASSERT_EQ(got.size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-6f) << "text " << i << ": " << texts[i];
    }
  }
}

// The message one pass over the whole batch gives, and the one the slices give.
TEST(EmbedderSlices, AFailingCallNamesWhatOnePassNames) {
  auto e = load("org/fail");
  ASSERT_TRUE(e);
  auto tok = tok::Tokenizer::from_file(fixture("embedder") / "tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error();
  const std::string too_long = expected()["embedder"]["too_long"];
  const std::string bad_utf8 = "bad \xff byte";

  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> replace;  // text index -> text
    std::string message_tail;                             // after "local embedder 'org/fail': "
  };
  auto tokenising = [&](size_t index) {
    const std::string_view one[] = {bad_utf8};
    auto r = tok->encode_batch(one, true);
    EXPECT_FALSE(r.ok());
    const std::string error = r.ok() ? "" : r.error();
    EXPECT_EQ(error.rfind("text 0: ", 0), 0u) << error;
    return "tokenising: text " + std::to_string(index) + error.substr(6);
  };
  const Case cases[] = {
      {"an untokenisable text in a later block", {{450, bad_utf8}}, tokenising(450)},
      // One pass tokenises every text before its forward pass.
      {"a text too long, then an untokenisable one", {{3, too_long}, {590, bad_utf8}}, tokenising(590)},
      {"a text too long in a later slice", {{500, too_long}}, ""},
  };
  const auto base = varied_texts(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto texts = base;
    for (const auto& [i, t] : c.replace) texts[i] = t;
    auto one = e->embed_batch(texts, kOnePass);
    ASSERT_FALSE(one.ok());
    if (!c.message_tail.empty())
      EXPECT_EQ(one.error().to_string(),
                "inference backend error (retryable=false): local embedder 'org/fail': " + c.message_tail);
    else
      EXPECT_NE(one.error().to_string().find("local embedder 'org/fail': forward: sequence length"), std::string::npos)
          << one.error().to_string();
    for (const Budget budget : {Budget{1, 1}, Budget{64, 512}}) {
      auto sliced = e->embed_batch(texts, budget);
      ASSERT_FALSE(sliced.ok());
      EXPECT_EQ(sliced.error().to_string(), one.error().to_string());
    }
  }
}

}  // namespace
}  // namespace quillbax::infer
