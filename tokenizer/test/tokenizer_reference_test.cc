// Compares the tokenizer with golden encodings that the reference library
// produced from the real tokenizer.json files and from variants of them
// (tools/tokenizer/gen_fixtures.py). Every id, type id and mask value must
// agree; a batch the reference refuses must be refused here too.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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
  static const json f = json::parse(read_file(QUILLBAX_TOKENIZER_FIXTURES "/reference.json"));
  return f;
}

std::string base_path(const std::string& base) { return std::string(QUILLBAX_MODELS_META) + "/" + base + "/tokenizer.json"; }

// "v v*n ...": the generator's run-length form.
std::vector<uint32_t> unpack(const std::string& text) {
  std::vector<uint32_t> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto star = item.find('*');
    const uint32_t v = static_cast<uint32_t>(std::stoul(item.substr(0, star)));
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

Result<Tokenizer> build(const json& c) {
  if (!c.contains("patch")) return Tokenizer::from_file(base_path(c["base"]));
  json obj = json::parse(read_file(base_path(c["base"])));
  for (auto it = c["patch"].begin(); it != c["patch"].end(); ++it) {
    if (it.key() == "extra_added_tokens") {
      for (const json& t : it.value()) obj["added_tokens"].push_back(t);
    } else if (it.key() == "model_fields") {
      obj["model"].update(it.value());
    } else {
      obj[it.key()] = it.value();
    }
  }
  return Tokenizer::from_json(obj.dump());
}

class ReferenceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReferenceTest, MatchesReferenceLibrary) {
  const json& c = fixture()["cases"][GetParam()];
  const json& strings = fixture()["strings"];
  SCOPED_TRACE(c["name"].get<std::string>());
  auto tok = build(c);
  ASSERT_TRUE(tok.ok()) << tok.error();
  if (c.contains("truncation")) {
    const json& t = c["truncation"];
    TruncationParams p;
    p.max_length = t["max_length"];
    p.stride = t.value("stride", 0);
    const std::string strategy = t.value("strategy", "longest_first");
    p.strategy = strategy == "only_first"    ? TruncationStrategy::OnlyFirst
                 : strategy == "only_second" ? TruncationStrategy::OnlySecond
                                             : TruncationStrategy::LongestFirst;
    p.direction = t.value("direction", "right") == "left" ? TruncationDirection::Left : TruncationDirection::Right;
    auto set = tok->set_truncation(p);
    ASSERT_TRUE(set.ok()) << set.error();
  }
  const bool add_special = c.value("add_special_tokens", true);
  for (const json& batch : c["batches"]) {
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

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceTest, ::testing::ValuesIn(case_indices()), case_name);

TEST(ReferenceFixture, WasMadeFromTheModelFiles) {
  EXPECT_GE(fixture()["cases"].size(), 40u);
  EXPECT_EQ(fixture()["generator"], "tools/tokenizer/gen_fixtures.py");
}

}  // namespace
}  // namespace quillbax::tok
