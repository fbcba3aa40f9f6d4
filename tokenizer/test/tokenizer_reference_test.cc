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

#include "golden.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {
namespace {

using nlohmann::json;
using golden::read_file;

const json& fixture() {
  static const json f = json::parse(read_file(QUILLBAX_TOKENIZER_FIXTURES "/reference.json"));
  return f;
}

std::string base_path(const std::string& base) { return std::string(QUILLBAX_MODELS_META) + "/" + base + "/tokenizer.json"; }

Result<Tokenizer> build(const json& c) {
  if (!c.contains("patch")) return Tokenizer::from_file(base_path(c["base"]));
  json obj = json::parse(read_file(base_path(c["base"])));
  golden::apply_patch(obj, c["patch"]);
  return Tokenizer::from_json(obj.dump());
}

class ReferenceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReferenceTest, MatchesReferenceLibrary) {
  const json& c = fixture()["cases"][GetParam()];
  const json& strings = fixture()["strings"];
  SCOPED_TRACE(c["name"].get<std::string>());
  auto tok = build(c);
  ASSERT_TRUE(tok.ok()) << tok.error();
  golden::expect_case(*tok, c, strings);
}

std::vector<std::size_t> case_indices() { return golden::case_indices(fixture()); }

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return golden::case_name(fixture(), info.param);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReferenceTest, ::testing::ValuesIn(case_indices()), case_name);

TEST(ReferenceFixture, WasMadeFromTheModelFiles) {
  EXPECT_GE(fixture()["cases"].size(), 40u);
  EXPECT_EQ(fixture()["generator"], "tools/tokenizer/gen_fixtures.py");
}

}  // namespace
}  // namespace quillbax::tok
