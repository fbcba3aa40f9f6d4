// Byte-pair-encoding tokenizers: golden encodings from the reference library
// for roberta-base's tokenizer.json, its variants and small trained BPE files
// (tools/tokenizer/gen_bpe_fixtures.py), the load errors of malformed BPE
// parts, and one roberta-base tokenizer shared by threads.
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {
namespace {

using nlohmann::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const json& fixture() {
  static const json f = json::parse(read_file(QUILLBAX_TOKENIZER_FIXTURES "/bpe.json"));
  return f;
}

std::string roberta_path() { return std::string(QUILLBAX_MODELS_META) + "/FacebookAI--roberta-base/tokenizer.json"; }

// "v v*n ...": the generator's run-length form.
std::vector<uint32_t> unpack(const std::string& text) {
  std::vector<uint32_t> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto star = item.find('*');
    const auto v = static_cast<uint32_t>(std::stoul(item.substr(0, star)));
    const std::size_t n = star == std::string::npos ? 1 : std::stoul(item.substr(star + 1));
    out.insert(out.end(), n, v);
  }
  return out;
}

std::string show(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t x : v) {
    if (!s.empty()) s += ' ';
    s += std::to_string(x);
  }
  return s;
}

// The case's tokenizer.json: a models-meta file or one of the fixture's
// own, with the case's patch applied.
json document(const json& c) {
  json obj = c.contains("inline") ? fixture()["tokenizers"][c["inline"].get<std::string>()]
                                  : json::parse(read_file(std::string(QUILLBAX_MODELS_META) + "/" +
                                                          c["base"].get<std::string>() + "/tokenizer.json"));
  if (!c.contains("patch")) return obj;
  for (auto it = c["patch"].begin(); it != c["patch"].end(); ++it) {
    if (it.key() == "extra_added_tokens") {
      for (const json& t : it.value()) obj["added_tokens"].push_back(t);
    } else if (it.key() == "model_fields") {
      obj["model"].update(it.value());
    } else {
      obj[it.key()] = it.value();
    }
  }
  return obj;
}

TruncationParams truncation_of(const json& t) {
  TruncationParams p;
  p.max_length = t["max_length"];
  p.stride = t.value("stride", 0);
  const std::string strategy = t.value("strategy", "longest_first");
  p.strategy = strategy == "only_first"    ? TruncationStrategy::OnlyFirst
               : strategy == "only_second" ? TruncationStrategy::OnlySecond
                                           : TruncationStrategy::LongestFirst;
  p.direction = t.value("direction", "right") == "left" ? TruncationDirection::Left : TruncationDirection::Right;
  return p;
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
    if (truncation != nullptr) {
      auto set = tok->set_truncation(truncation_of(*truncation));
      ASSERT_TRUE(set.ok()) << set.error();
    } else if (!c.contains("patch") || !c["patch"].contains("truncation")) {
      ASSERT_TRUE(tok->set_truncation(std::nullopt).ok());
    }
    const bool add_special = batch.value("add_special_tokens", c.value("add_special_tokens", true));
    std::vector<std::string> inputs;  // for messages
    Result<std::vector<Encoding>> got = Err("not run");
    if (batch.contains("texts")) {
      std::vector<std::string_view> texts;
      for (const json& i : batch["texts"]) {
        texts.push_back(strings[i.get<std::size_t>()].get_ref<const std::string&>());
        inputs.emplace_back(texts.back());
      }
      got = tok->encode_batch(texts, add_special);
    } else {
      std::vector<TextPair> pairs;
      for (const json& p : batch["pairs"]) {
        pairs.emplace_back(strings[p[0].get<std::size_t>()].get_ref<const std::string&>(),
                           strings[p[1].get<std::size_t>()].get_ref<const std::string&>());
        inputs.push_back(std::string(pairs.back().first) + " | " + std::string(pairs.back().second));
      }
      got = tok->encode_pair_batch(pairs, add_special);
    }
    if (batch.contains("error")) {
      EXPECT_FALSE(got.ok()) << "the reference refused this batch (" << batch["error"].get<std::string>()
                             << ") but it encoded; first input: " << json(inputs.at(0)).dump();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error() << "; first input: " << json(inputs.at(0)).dump();
    const json& expected = batch["encodings"];
    ASSERT_EQ(got->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Encoding& e = (*got)[i];
      const std::string text = json(inputs[i]).dump();
      EXPECT_EQ(show(e.ids), show(unpack(expected[i]["ids"]))) << "ids of " << text;
      EXPECT_EQ(show(e.type_ids), show(unpack(expected[i]["type_ids"]))) << "type ids of " << text;
      EXPECT_EQ(show(e.attention_mask), show(unpack(expected[i]["attention_mask"]))) << "mask of " << text;
    }
  }
}

std::vector<std::size_t> case_indices() {
  std::vector<std::size_t> v(fixture()["cases"].size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = fixture()["cases"][info.param]["name"];
  std::string out;
  for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return std::to_string(info.param) + "_" + out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BpeReferenceTest, ::testing::ValuesIn(case_indices()), case_name);

TEST(BpeFixture, WasMadeFromTheModelFiles) {
  EXPECT_GE(fixture()["cases"].size(), 40u);
  EXPECT_EQ(fixture()["generator"], "tools/tokenizer/gen_bpe_fixtures.py");
}

// A small byte-level tokenizer.json: "a", "b", "c", "ab", "abc" and a space.
json small() {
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
  EXPECT_EQ((*r)[0].ids, (std::vector<uint32_t>{0, 4, 5, 3, 2}));
  EXPECT_EQ((*r)[1].ids, (std::vector<uint32_t>{0, 1, 0, 2}));
}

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
  std::vector<std::string_view> texts(owned.begin(), owned.end());
  auto expected = t->encode_batch(texts, true);
  ASSERT_TRUE(expected.ok()) << expected.error();
  std::vector<int> same(4, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 10; ++round) {
        auto got = t->encode_batch(texts, true);
        bool equal = got.ok() && got->size() == expected->size();
        for (std::size_t i = 0; equal && i < got->size(); ++i) equal = (*got)[i].ids == (*expected)[i].ids;
        same[k] += equal ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(same, (std::vector<int>{10, 10, 10, 10}));
}

}  // namespace
}  // namespace quillbax::tok
