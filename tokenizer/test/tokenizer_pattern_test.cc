// Compares the Replace and Prepend normalizers, the Split pre-tokenizer and
// the Sequence post-processor with golden encodings that the reference
// library produced from a small hand-written tokenizer.json with a
// character-level vocabulary (tools/tokenizer/gen_pattern_fixtures.py).
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {
namespace {

using nlohmann::json;

const json& fixture() {
  static const json f = [] {
    std::ifstream in(QUILLBAX_TOKENIZER_FIXTURES "/patterns.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }();
  return f;
}

std::string show(const std::vector<uint32_t>& v) { return json(v).dump(); }

class PatternTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PatternTest, MatchesReferenceLibrary) {
  const json& c = fixture()["cases"][GetParam()];
  SCOPED_TRACE(c["name"].get<std::string>());
  json obj = fixture()["base"];
  // This is a top-level merge: each key in the case's patch replaces the whole base value under
  // that key. A patch holding "normalizer" swaps the entire normalizer object; it does not merge
  // into it.
  for (auto it = c["patch"].begin(); it != c["patch"].end(); ++it) obj[it.key()] = it.value();
  auto tok = Tokenizer::from_json(obj.dump());
  // A case with load_error expects from_json to fail with exactly that message, and the case then
  // stops before any encoding.
  if (c.contains("load_error")) {
    ASSERT_FALSE(tok.ok());
    EXPECT_EQ(tok.error(), c["load_error"].get<std::string>());
    return;
  }
  ASSERT_TRUE(tok.ok()) << tok.error();
  if (c.contains("truncation")) {
    TruncationParams p;
    p.max_length = c["truncation"]["max_length"];
    auto set = tok->set_truncation(p);
    ASSERT_TRUE(set.ok()) << set.error();
  }
  // add_special_tokens is true unless the case sets it.
  const bool add_special = c.value("add_special_tokens", true);
  for (const json& batch : c["batches"]) {
    std::vector<std::string> inputs;
    // got starts as an error so that it holds a value before either branch assigns the real
    // result.
    Result<std::vector<Encoding>> got = Err("not run");
    if (batch.contains("texts")) {
      std::vector<std::string_view> texts;
      // These string_views point into the parsed fixture, which lives in a function-local static,
      // so they stay valid through encode_batch.
      for (const json& t : batch["texts"]) texts.push_back(t.get_ref<const std::string&>());
      // inputs keeps owned copies of the texts only to label failure messages, so inputs[i]
      // matches encoding i.
      for (auto t : texts) inputs.emplace_back(t);
      got = tok->encode_batch(texts, add_special);
    } else {
      std::vector<TextPair> pairs;
      for (const json& p : batch["pairs"]) {
        pairs.emplace_back(p[0].get_ref<const std::string&>(), p[1].get_ref<const std::string&>());
        // For a pair, the failure label is the pair's JSON text, such as ["a","b"].
        inputs.push_back(p.dump());
      }
      got = tok->encode_pair_batch(pairs, add_special);
    }
    if (batch.contains("error")) {
      // Only the failure itself is checked here; the reference's message is printed for context
      // but is not compared.
      EXPECT_FALSE(got.ok()) << "the reference refused this batch: " << batch["error"].get<std::string>();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    const json& expected = batch["encodings"];
    // The size is asserted before the loop so that indexing got by the expected count stays in
    // range.
    ASSERT_EQ(got->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Encoding& e = (*got)[i];
      const std::string text = json(inputs[i]).dump();
      // Both sides are compared as JSON dumps, so a mismatch prints two arrays in the same form.
      EXPECT_EQ(show(e.ids), expected[i]["ids"].dump()) << "ids of " << text;
      EXPECT_EQ(show(e.type_ids), expected[i]["type_ids"].dump()) << "type ids of " << text;
      EXPECT_EQ(show(e.attention_mask), expected[i]["attention_mask"].dump()) << "mask of " << text;
    }
  }
}

std::vector<std::size_t> case_indices() {
  std::vector<std::size_t> v(fixture()["cases"].size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  // The index prefix keeps test names unique even when two case names collapse to the same text,
  // such as "a-b" and "a b", which both become a_b.
  std::string out = std::to_string(info.param) + "_";
  for (char ch : fixture()["cases"][info.param]["name"].get<std::string>())
    out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PatternTest, ::testing::ValuesIn(case_indices()), case_name);

}  // namespace
}  // namespace quillbax::tok
