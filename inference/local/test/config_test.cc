// Typed reading of config.json and the architecture check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillbax/infer/local/bert_config.h"
#include "quillbax/infer/local/encoders.h"

namespace quillbax::infer {
namespace {

using nlohmann::json;

// Holds every key the parser requires, plus keys it does not read (architectures, torch_dtype,
// id2label) that it must ignore.
json base_config() {
  return json::parse(R"({
    "architectures": ["BertModel"], "model_type": "bert", "vocab_size": 1024, "hidden_size": 32,
    "num_hidden_layers": 2, "num_attention_heads": 4, "intermediate_size": 48, "hidden_act": "gelu",
    "hidden_dropout_prob": 0.1, "max_position_embeddings": 64, "type_vocab_size": 2,
    "initializer_range": 0.02, "layer_norm_eps": 1e-12, "pad_token_id": 0,
    "attention_probs_dropout_prob": 0.1, "torch_dtype": "float16", "id2label": {"0": "LABEL_0"}})");
}

TEST(BertConfigJsonTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  json j = base_config();
  j["position_embedding_type"] = "absolute";
  j["use_cache"] = true;
  j["classifier_dropout"] = 0.25;
  j["layer_norm_eps"] = 1;  // an integer is a number too
  auto cfg = parse_bert_config(j.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->vocab_size, 1024u);
  EXPECT_EQ(cfg->hidden_size, 32u);
  EXPECT_EQ(cfg->num_hidden_layers, 2u);
  EXPECT_EQ(cfg->num_attention_heads, 4u);
  EXPECT_EQ(cfg->intermediate_size, 48u);
  EXPECT_EQ(cfg->hidden_act, nn::HiddenAct::Gelu);
  EXPECT_DOUBLE_EQ(cfg->hidden_dropout_prob, 0.1);
  EXPECT_EQ(cfg->max_position_embeddings, 64u);
  EXPECT_EQ(cfg->type_vocab_size, 2u);
  EXPECT_DOUBLE_EQ(cfg->initializer_range, 0.02);
  EXPECT_DOUBLE_EQ(cfg->layer_norm_eps, 1.0);
  EXPECT_EQ(cfg->pad_token_id, 0u);
  EXPECT_TRUE(cfg->use_cache);
  EXPECT_EQ(cfg->classifier_dropout, 0.25);
  EXPECT_EQ(cfg->model_type, "bert");
}

// An absent key and an explicit null both leave model_type and classifier_dropout empty, and
// use_cache defaults to false.
TEST(BertConfigJsonTest, OptionalKeysHaveTheirDefaults) {
  json j = base_config();
  j.erase("model_type");
  auto cfg = parse_bert_config(j.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_FALSE(cfg->use_cache);
  EXPECT_EQ(cfg->classifier_dropout, std::nullopt);
  EXPECT_EQ(cfg->model_type, std::nullopt);

  j["classifier_dropout"] = nullptr;
  j["model_type"] = nullptr;
  cfg = parse_bert_config(j.dump());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->classifier_dropout, std::nullopt);
  EXPECT_EQ(cfg->model_type, std::nullopt);
}

// Only these exact lower-case spellings parse; "gelu_new" and "GELU" are rejected in the table
// below.
TEST(BertConfigJsonTest, ActivationNames) {
  const std::pair<const char*, nn::HiddenAct> cases[] = {
      {"gelu", nn::HiddenAct::Gelu}, {"geluapproximate", nn::HiddenAct::GeluApproximate}, {"relu", nn::HiddenAct::Relu}};
  for (const auto& [name, act] : cases) {
    json j = base_config();
    j["hidden_act"] = name;
    auto cfg = parse_bert_config(j.dump());
    ASSERT_TRUE(cfg.ok()) << name << ": " << cfg.error();
    EXPECT_EQ(cfg->hidden_act, act) << name;
  }
}

// Each case starts from a fresh base config and changes exactly one key, so the error must name
// that key.
TEST(BertConfigJsonTest, RejectsMissingKeysWrongTypesAndUnknownValues) {
  struct Case {
    const char* key;
    json value;  // discarded value: remove the key
    const char* error;
  };
  const Case cases[] = {
      {"vocab_size", json::value_t::discarded, "missing required key \"vocab_size\""},
      {"hidden_act", json::value_t::discarded, "missing required key \"hidden_act\""},
      {"layer_norm_eps", json::value_t::discarded, "missing required key \"layer_norm_eps\""},
      {"pad_token_id", json::value_t::discarded, "missing required key \"pad_token_id\""},
      {"hidden_size", -32, "key \"hidden_size\": expected an unsigned integer, got -32"},
      {"hidden_size", 32.0, "key \"hidden_size\": expected an unsigned integer, got 32.0"},
      {"vocab_size", "1024", "key \"vocab_size\": expected an unsigned integer, got \"1024\""},
      {"vocab_size", nullptr, "key \"vocab_size\": expected an unsigned integer, got null"},
      {"max_position_embeddings", json::parse("18446744073709551616"),
       "key \"max_position_embeddings\": expected an unsigned integer, got 1.8446744073709552e+19"},
      {"hidden_dropout_prob", "0.1", "key \"hidden_dropout_prob\": expected a number, got \"0.1\""},
      {"initializer_range", true, "key \"initializer_range\": expected a number, got true"},
      {"hidden_act", "gelu_new",
       "key \"hidden_act\": unknown value \"gelu_new\" (expected one of \"gelu\", \"geluapproximate\", \"relu\")"},
      {"hidden_act", "GELU",
       "key \"hidden_act\": unknown value \"GELU\" (expected one of \"gelu\", \"geluapproximate\", \"relu\")"},
      {"hidden_act", 1, "key \"hidden_act\": expected a string, got 1"},
      {"position_embedding_type", "relative_key",
       "key \"position_embedding_type\": unknown value \"relative_key\" (expected \"absolute\")"},
      {"use_cache", "yes", "key \"use_cache\": expected a boolean, got \"yes\""},
      {"classifier_dropout", "0.1", "key \"classifier_dropout\": expected a number or null, got \"0.1\""},
      {"model_type", 7, "key \"model_type\": expected a string, got 7"},
      {"model_type", json::array({"a long list of things", "that will not fit", "in the message"}),
       "key \"model_type\": expected a string, got [\"a long list of things\",\"that will n..."},
  };
  for (const Case& c : cases) {
    json j = base_config();
    if (c.value.is_discarded())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    auto cfg = parse_bert_config(j.dump());
    ASSERT_FALSE(cfg.ok()) << c.key << " = " << c.value.dump();
    EXPECT_EQ(cfg.error(), c.error);
  }
}

TEST(BertConfigJsonTest, RejectsARecognisedKeyGivenTwice) {
  const std::string text = base_config().dump();
  // dump() output starts with '{', and substr(1) drops it, so a second hidden_size is placed in
  // front of the original one.
  auto cfg = parse_bert_config("{\"hidden_size\": 16, " + text.substr(1));
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error(), "key \"hidden_size\" is given more than once");

  // Keys the record does not read may repeat, at the top level or inside.
  cfg = parse_bert_config("{\"torch_dtype\": 1, \"id2label\": {\"0\": \"a\", \"0\": \"b\"}, " + text.substr(1));
  EXPECT_TRUE(cfg.ok()) << cfg.error();
}

TEST(BertConfigJsonTest, RejectsTextThatIsNotAnObject) {
  auto cfg = parse_bert_config("[1, 2]");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error(), "expected a JSON object at the top level, got array");
  cfg = parse_bert_config("{\"vocab_size\": ");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().rfind("[json.exception.parse_error.101] parse error at line 1, column 16", 0), 0u)
      << cfg.error();
}

// Each config goes through validate_architecture; an empty expected error means the config must be
// accepted.
TEST(ValidateArchitectureTest, AcceptsAndRejectsAsItShould) {
  const std::string no_family =
      "local embedder 'org/m': config.json has no recognised BERT-family model_type / architecture";
  struct Case {
    const char* config;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"model_type": "bert"})", ""},
      {R"({"model_type": "roberta"})", ""},
      {R"({"model_type": "xlm-roberta"})", ""},
      {R"({"model_type": "camembert"})", ""},
      // A string model_type decides alone, case-sensitively.
      {R"({"model_type": "BERT", "architectures": ["BertModel"]})",
       "local embedder 'org/m': unsupported model_type 'BERT' (supported: bert, xlm-roberta, roberta, camembert)"},
      {R"({"model_type": "gpt2"})",
       "local embedder 'org/m': unsupported model_type 'gpt2' (supported: bert, xlm-roberta, roberta, camembert)"},
      {R"({"model_type": "", "architectures": ["BertModel"]})",
       "local embedder 'org/m': unsupported model_type '' (supported: bert, xlm-roberta, roberta, camembert)"},
      // Otherwise the architectures decide.
      {R"({"model_type": 3, "architectures": ["BertForSequenceClassification"]})", ""},
      {R"({"architectures": ["XLMRobertaModel"]})", ""},
      {R"({"architectures": [1, null, "GPT2Model", "CamembertModel"]})", ""},
      {R"({"model_type": null, "architectures": ["bertish"]})", ""},
      {R"({"model_type": 3})", no_family},
      {R"({"architectures": []})", no_family},
      {R"({"architectures": [1, 2]})", no_family},
      {R"({"architectures": "BertModel"})", no_family},
      {R"({"architectures": ["GPT2Model"]})", no_family},
      {R"({})", no_family},
      {R"([{"model_type": "bert"}])", no_family},
      {R"(12)", no_family},
  };
  for (const Case& c : cases) {
    auto st = validate_architecture(c.config, "local embedder", "org/m");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.config << ": " << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.config;
      EXPECT_EQ(st.error(), c.error) << c.config;
    }
  }
}

// Both the failed-architecture message and the JSON parse message begin with the label and repo
// passed in, not with the embedder's.
TEST(ValidateArchitectureTest, MessagesCarryTheCallersLabel) {
  auto st = validate_architecture("{}", "local reranker", "cross/enc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "local reranker 'cross/enc': config.json has no recognised BERT-family model_type / architecture");
  st = validate_architecture("{nope", "local reranker", "cross/enc");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("local reranker 'cross/enc': parsing config.json: [json.exception.parse_error.101]", 0), 0u)
      << st.error();
}

}  // namespace
}  // namespace quillbax::infer
