// Byte-pair-encoding tokenizers: golden encodings from the reference library
// for roberta-base's tokenizer.json, its variants and small trained BPE files
// (tools/tokenizer/gen_bpe_fixtures.py), the load errors of malformed BPE
// parts, and one roberta-base tokenizer shared by threads.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {
namespace {

using nlohmann::json;
using golden::read_file;

// Parsed once and shared by every test in the file, including the parameter list built before the
// tests run.
const json& fixture() {
  static const json f = json::parse(read_file(QUILLBAX_TOKENIZER_FIXTURES "/bpe.json"));
  return f;
}

std::string roberta_path() { return std::string(QUILLBAX_MODELS_META) + "/FacebookAI--roberta-base/tokenizer.json"; }

// The case's tokenizer.json: a models-meta file or one of the fixture's
// own, with the case's patch applied.
json document(const json& c) {
  // An "inline" case names a tokenizer kept in the fixture; otherwise "base" is a model directory.
  // The copy lets the patch leave the shared fixture untouched.
  json obj = c.contains("inline") ? fixture()["tokenizers"][c["inline"].get<std::string>()]
                                  : json::parse(read_file(std::string(QUILLBAX_MODELS_META) + "/" +
                                                          c["base"].get<std::string>() + "/tokenizer.json"));
  if (c.contains("patch")) golden::apply_patch(obj, c["patch"]);
  return obj;
}

class BpeReferenceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BpeReferenceTest, MatchesReferenceLibrary) {
  const json& c = fixture()["cases"][GetParam()];
  const json& strings = fixture()["strings"];
  SCOPED_TRACE(c["name"].get<std::string>());
  // The published roberta-base file is read from disk as the daemon reads it.
  auto tok = c.contains("base") && !c.contains("patch") ? Tokenizer::from_file(roberta_path())
                                                        : Tokenizer::from_json(document(c).dump());
  ASSERT_TRUE(tok.ok()) << tok.error();
  for (const json& batch : c["batches"]) {
    // A batch's own settings hold for it alone.
    const json* truncation = batch.contains("truncation") ? &batch["truncation"]
                             : c.contains("truncation")   ? &c["truncation"]
                                                          : nullptr;
    // A batch's truncation overrides the case's. With neither, truncation is cleared so an earlier
    // batch's setting does not carry over, unless the patched document sets truncation itself.
    if (truncation != nullptr) {
      auto set = tok->set_truncation(golden::truncation_of(*truncation));
      ASSERT_TRUE(set.ok()) << set.error();
    } else if (!c.contains("patch") || !c["patch"].contains("truncation")) {
      ASSERT_TRUE(tok->set_truncation(std::nullopt).ok());
    }
    // Precedence for the flag: the batch, then the case, then true.
    const bool add_special = batch.value("add_special_tokens", c.value("add_special_tokens", true));
    golden::expect_batch(*tok, batch, strings, add_special);
  }
}

std::vector<std::size_t> case_indices() { return golden::case_indices(fixture()); }

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return golden::case_name(fixture(), info.param);
}

// One test per fixture case, named by its index and its name with non-alphanumerics replaced by
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, BpeReferenceTest, ::testing::ValuesIn(case_indices()), case_name);

// Fails if the fixture shrinks below 40 cases or came from a different generator.
TEST(BpeFixture, WasMadeFromTheModelFiles) {
  EXPECT_GE(fixture()["cases"].size(), 40u);
  EXPECT_EQ(fixture()["generator"], "tools/tokenizer/gen_bpe_fixtures.py");
}

// A small byte-level tokenizer.json: "a", "b", "c", "ab", "abc" and a space.
json small() {
  // The post-processor takes "a" (id 0) as cls and "c" (id 2) as sep; "\xc4\xa0" is U+0120, the
  // ByteLevel symbol for the space byte.
  return {
      {"added_tokens", json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}}},
      {"post_processor",
       {{"type", "RobertaProcessing"}, {"sep", {"c", 2}}, {"cls", {"a", 0}}, {"trim_offsets", true},
        {"add_prefix_space", false}}},
      {"model",
       {{"type", "BPE"},
        {"vocab", {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"abc", 4}, {"\xc4\xa0", 5}}},
        {"merges", {"a b", "ab c"}}}},
  };
}

TEST(BpeLoad, EncodesTheSmallTokenizer) {
  auto t = Tokenizer::from_json(small().dump());
  ASSERT_TRUE(t.ok()) << t.error();
  const std::string_view texts[] = {"abc ab", "ba"};
  auto r = t->encode_batch(texts, true);
  ASSERT_TRUE(r.ok()) << r.error();
  // "abc" merges a+b into ab, then ab+c into abc (4); " ab" becomes the space symbol (5) and ab
  // (3); cls 0 and sep 2 wrap the result.
  EXPECT_EQ((*r)[0].ids, (std::vector<uint32_t>{0, 4, 5, 3, 2}));
  // There is no "b a" merge, so "ba" stays b (1) and a (0).
  EXPECT_EQ((*r)[1].ids, (std::vector<uint32_t>{0, 1, 0, 2}));
}

// Each case breaks one part of an otherwise valid file, and the error text must match exactly.
TEST(BpeLoad, FailuresNameTheFailingPart) {
  struct Case {
    const char* name;
    const char* part;  // the member of small() that `value` replaces ("model" fields are merged)
    json value;
    std::string error;
  };
  const Case cases[] = {
      {"no vocabulary", "model", {{"vocab", nullptr}}, "field 'model.vocab' is not an object"},
      {"no merges", "model", {{"merges", nullptr}}, "field 'model.merges' is not a list"},
      {"merge of one token", "model", {{"merges", {"ab"}}},
       "field 'model.merges[0]' is not two tokens separated by one space: 'ab'"},
      {"merge of three tokens", "model", {{"merges", {"a b", "a b c"}}},
       "field 'model.merges[1]' is not two tokens separated by one space: 'a b c'"},
      {"merge pair of three", "model", {{"merges", {{"a", "b", "c"}}}},
       "field 'model.merges[0]' is not a \"left right\" string or a [left, right] pair"},
      {"merge forms mixed", "model", {{"merges", {"a b", {"ab", "c"}}}},
       "field 'model.merges' mixes strings and pairs"},
      {"merge side outside the vocabulary", "model", {{"merges", {"a x"}}},
       "model.merges[0]: token 'x' is not in the vocabulary"},
      {"merged token outside the vocabulary", "model", {{"merges", {"b a"}}},
       "model.merges[0]: the merged token 'ba' is not in the vocabulary"},
      {"right side shorter than the prefix", "model", {{"merges", {"a b"}}, {"continuing_subword_prefix", "##"}},
       "model.merges[0]: token 'b' does not start with a whole continuing prefix"},
      {"dropout above 1", "model", {{"dropout", 1.5}}, "field 'model.dropout' is not between 0 and 1"},
      {"dropout not a number", "model", {{"dropout", "0.1"}}, "field 'model.dropout' is not a number"},
      {"unknown token not a string", "model", {{"unk_token", 3}}, "field 'model.unk_token' is not a string"},
      {"fuse_unk not a boolean", "model", {{"fuse_unk", "yes"}}, "field 'model.fuse_unk' is not a boolean"},
      {"type of another model", "model", {{"type", "WordLevel"}}, "unsupported model type 'WordLevel'"},
      {"ByteLevel without add_prefix_space", "pre_tokenizer", {{"type", "ByteLevel"}, {"trim_offsets", true}},
       "missing field 'pre_tokenizer.add_prefix_space'"},
      {"ByteLevel use_regex not a boolean", "pre_tokenizer",
       {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", 1}},
       "field 'pre_tokenizer.use_regex' is not a boolean"},
      {"RobertaProcessing without sep", "post_processor", {{"type", "RobertaProcessing"}, {"cls", {"a", 0}}},
       "post_processor RobertaProcessing 'sep' is not a [token, id] pair"},
      {"RobertaProcessing without trim_offsets", "post_processor",
       {{"type", "RobertaProcessing"}, {"sep", {"c", 2}}, {"cls", {"a", 0}}, {"add_prefix_space", false}},
       "missing field 'post_processor.trim_offsets'"},
      {"ByteLevel post-processor without add_prefix_space", "post_processor",
       {{"type", "ByteLevel"}, {"trim_offsets", true}}, "missing field 'post_processor.add_prefix_space'"},
      {"RobertaProcessing with the id first", "post_processor",
       {{"type", "RobertaProcessing"}, {"sep", {2, "c"}}, {"cls", {"a", 0}}},
       "post_processor RobertaProcessing 'sep' is not a [token, id] pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = small();
    // Model fields are merged so the rest of the model stays valid; every other part is replaced
    // whole.
    if (std::string(c.part) == "model") {
      j["model"].update(c.value);
    } else {
      j[c.part] = c.value;
    }
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
}

// A roberta pair is <s> A </s> </s> B </s>, which is 4 special tokens, so max_length 3 is refused.
// With 6, two slots remain; "query" is one token, and only_second cuts the second text to "one".
TEST(BpeLoad, RobertaTruncationCountsItsFourPairTokens) {
  auto t = Tokenizer::from_file(roberta_path());
  ASSERT_TRUE(t.ok()) << t.error();
  auto refused = t->set_truncation(TruncationParams{3, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "truncation max_length 3 is less than the 4 special tokens the tokenizer adds");
  ASSERT_TRUE(t->set_truncation(TruncationParams{6, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right}).ok());
  const TextPair pairs[] = {{"query", "one two three four"}};
  auto r = t->encode_pair_batch(pairs, true);
  ASSERT_TRUE(r.ok()) << r.error();
  // <s> query </s> </s> one </s>
  EXPECT_EQ((*r)[0].ids, (std::vector<uint32_t>{0, 48360, 2, 2, 1264, 2}));
}

TEST(BpeThreads, OneRobertaTokenizerServesManyThreads) {
  auto t = Tokenizer::from_file(roberta_path());
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::string> owned;
  for (int i = 0; i < 64; ++i)
    owned.push_back("Text number " + std::to_string(i) + ": naïve café, 東京 <mask> it's " + std::string(i, 'x'));
  // Four threads each encode the batch 10 times, and every round must match the single-threaded
  // result.
  golden::expect_same_from_threads(*t, owned, 10);
}

}  // namespace
}  // namespace quillbax::tok
