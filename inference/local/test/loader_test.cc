// Loading snapshots: every failure of the loaders with its exact text, the
// prefix rules of the cross-encoder and the CPU notice.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "quillbax/infer/local/bert_config.h"
#include "quillbax/infer/local/encoders.h"
#include "internal.h"
#include "quillbax/tensor/nn.h"
#include "quillbax/tokenizer/tokenizer.h"
#include "test_support.h"

namespace quillbax::infer {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::copy_snapshot;
using testing::RawTensors;
using testing::read_file;
using testing::read_safetensors;
using testing::TempDir;
using testing::write_file;
using testing::write_safetensors;

// Selects which loader a helper or case drives.
enum class Which { Embedder, Reranker };

// The tensor library's own answer for building the encoder of a snapshot
// under `prefix`: what the loaders must pass through after their colon.
Result<std::shared_ptr<const nn::BertModel>> direct_bert_load(const fs::path& dir, const std::string& prefix) {
  auto cfg = parse_bert_config(read_file(dir / "config.json"));
  if (!cfg.ok()) return Err("bad config: " + cfg.error());
  auto st = nn::SafeTensors::open(dir / "model.safetensors");
  if (!st.ok()) return Err("bad weights: " + st.error());
  nn::WeightLookup vb(*st);
  return nn::BertModel::load(*cfg, prefix.empty() ? vb : vb.pp(prefix));
}

std::string label(Which w) { return w == Which::Embedder ? "local embedder" : "local reranker"; }

// The load's error, or "" when it succeeds.
std::string load_error(Which w, const fs::path& dir, std::string_view repo = "org/m") {
  if (w == Which::Embedder) {
    auto e = LocalEmbedder::load(dir, repo);
    return e.ok() ? "" : e.error();
  }
  auto r = LocalCrossEncoder::load(dir, repo);
  return r.ok() ? "" : r.error();
}

void edit_config(const fs::path& dir, const std::function<void(json&)>& edit) {
  // Parse, edit, write back indented. The loader parses the JSON, so the layout of the rewritten
  // file does not matter.
  json j = json::parse(read_file(dir / "config.json"));
  edit(j);
  write_file(dir / "config.json", j.dump(2));
}

// The failures both loaders share, before the encoder is built.
struct CommonCase {
  const char* what;
  std::function<void(const fs::path&)> prepare;        // on a copy of a good snapshot
  // Takes the directory because several messages contain the absolute path of the missing or
  // broken file.
  std::function<std::string(const fs::path&)> detail;  // message after "<label> 'org/m': "
};

const std::vector<CommonCase>& common_cases() {
  // Built once on first use and shared by both loop passes over the loaders.
  static const std::vector<CommonCase> cases = {
      {"empty directory",
       [](const fs::path& d) { fs::remove_all(d), fs::create_directory(d); },
       [](const fs::path& d) { return "missing config.json at " + (d / "config.json").string(); }},
      {"no tokenizer.json: named before config.json is read",
       [](const fs::path& d) {
         fs::remove(d / "tokenizer.json");
         // The broken config is never reported: the missing tokenizer is found first, so every
         // file is checked for presence before config.json is parsed.
         write_file(d / "config.json", "not json");
       },
       [](const fs::path& d) { return "missing tokenizer.json at " + (d / "tokenizer.json").string(); }},
      {"no model.safetensors",
       [](const fs::path& d) { fs::remove(d / "model.safetensors"); },
       [](const fs::path& d) { return "missing model.safetensors at " + (d / "model.safetensors").string(); }},
      {"dangling symbolic link",
       [](const fs::path& d) {
         fs::remove(d / "tokenizer.json");
         // The link exists but its target does not, and it is reported as a missing file rather
         // than as a read error.
         fs::create_symlink(d / "gone", d / "tokenizer.json");
       },
       [](const fs::path& d) { return "missing tokenizer.json at " + (d / "tokenizer.json").string(); }},
      {"config.json is a directory",
       [](const fs::path& d) {
         fs::remove(d / "config.json");
         // The read fails with the operating system's error text, not a missing-file message.
         fs::create_directory(d / "config.json");
       },
       [](const fs::path&) { return std::string("reading config.json: Is a directory"); }},
      {"config.json is not UTF-8",
       [](const fs::path& d) { write_file(d / "config.json", "{\"model_type\": \"b\xe9rt\"}"); },
       [](const fs::path&) {
         // The lone 0xe9 byte is at offset 17, counting from the opening brace as offset 0.
         return std::string("reading config.json: stream did not contain valid UTF-8 (invalid byte sequence at offset 17)");
       }},
      {"config.json is not JSON",
       [](const fs::path& d) { write_file(d / "config.json", "{\"model_type\": bert}"); },
       [](const fs::path&) {
         // The JSON library's parse error is forwarded word for word after "parsing config.json:
         // ".
         return std::string(
             "parsing config.json: [json.exception.parse_error.101] parse error at line 1, column 16: syntax error "
             "while parsing value - invalid literal; last read: '\"model_type\": b'");
       }},
      {"model_type in capitals",
       [](const fs::path& d) { edit_config(d, [](json& j) { j["model_type"] = "BERT"; }); },
       [](const fs::path&) {
         // model_type is matched case-sensitively, so "BERT" is rejected and the message lists the
         // accepted spellings.
         return std::string("unsupported model_type 'BERT' (supported: bert, xlm-roberta, roberta, camembert)");
       }},
      {"top level is an array",
       [](const fs::path& d) { write_file(d / "config.json", "[1]"); },
       [](const fs::path&) {
         // An array has no model_type or architectures, so the family check fails before any typed
         // parse.
         return std::string("config.json has no recognised BERT-family model_type / architecture");
       }},
      {"no hidden_act: passes the architecture check, fails the typed parse",
       [](const fs::path& d) { edit_config(d, [](json& j) { j.erase("hidden_act"); }); },
       [](const fs::path&) { return std::string("parsing config.json: missing required key \"hidden_act\""); }},
      {"hidden_act gelu_new",
       [](const fs::path& d) { edit_config(d, [](json& j) { j["hidden_act"] = "gelu_new"; }); },
       [](const fs::path&) {
         return std::string(
             "parsing config.json: key \"hidden_act\": unknown value \"gelu_new\" (expected one of \"gelu\", "
             "\"geluapproximate\", \"relu\")");
       }},
      {"model.safetensors is not a safetensors file",
       [](const fs::path& d) { write_file(d / "model.safetensors", "garbage!"); },
       [](const fs::path& d) {
         // The expected text is computed at check time from the same library call, so it tracks
         // that library's own wording.
         return "loading model.safetensors: " + nn::SafeTensors::open(d / "model.safetensors").error();
       }},
      {"model.safetensors is a directory: present, but not loadable",
       [](const fs::path& d) {
         fs::remove(d / "model.safetensors");
         fs::create_directory(d / "model.safetensors");
       },
       [](const fs::path& d) {
         return "loading model.safetensors: " + nn::SafeTensors::open(d / "model.safetensors").error();
       }},
      {"tokenizer.json is a directory: present, but not loadable",
       [](const fs::path& d) {
         fs::remove(d / "tokenizer.json");
         fs::create_directory(d / "tokenizer.json");
       },
       [](const fs::path& d) {
         return "loading tokenizer.json: " + tok::Tokenizer::from_file(d / "tokenizer.json").error();
       }},
      {"tokenizer.json cannot be loaded",
       [](const fs::path& d) { write_file(d / "tokenizer.json", "{\"model\": 3}"); },
       [](const fs::path& d) {
         return "loading tokenizer.json: " + tok::Tokenizer::from_file(d / "tokenizer.json").error();
       }},
  };
  return cases;
}

// Runs every shared case against both loaders, each on a fresh temporary snapshot.
TEST(EncoderLoaderTest, SharedFailuresOfBothLoaders) {
  for (Which w : {Which::Embedder, Which::Reranker}) {
    for (const CommonCase& c : common_cases()) {
      TempDir tmp;
      const fs::path dir = tmp / "snap";
      copy_snapshot(w == Which::Embedder ? "embedder" : "reranker", dir);
      c.prepare(dir);
      const std::string got = load_error(w, dir);
      EXPECT_EQ(got, label(w) + " 'org/m': " + c.detail(dir)) << label(w) << ": " << c.what;
      // Catches a wrapper whose underlying error came back empty, which would leave a message
      // ending in ": ".
      EXPECT_FALSE(got.ends_with(": ")) << "the underlying error text is empty: " << c.what;
    }
  }
}

// Every snapshot file is a link into another directory, and loading must follow the links. The
// reported name is the repo string passed in, not anything read from disk.
TEST(EncoderLoaderTest, LoadsGoodSnapshotsThroughSymbolicLinks) {
  // The hub cache links snapshot files to stored blobs.
  TempDir tmp;
  copy_snapshot("embedder", tmp / "blobs");
  fs::create_directory(tmp / "snap");
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    fs::create_symlink(tmp / "blobs" / f, tmp / "snap" / f);
  auto e = LocalEmbedder::load(tmp / "snap", "thenlper/gte-small");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ((*e)->name(), "thenlper/gte-small");
  EXPECT_EQ((*e)->dim(), 32u);

  // These fixtures load from their own directories, with and without pooler weights.
  for (const char* name : {"reranker", "reranker-nopooler"}) {
    auto r = LocalCrossEncoder::load(testing::fixture(name), "cross-encoder/ms-marco-MiniLM-L-6-v2");
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ((*r)->name(), "cross-encoder/ms-marco-MiniLM-L-6-v2");
  }
}

// The weights of this fixture sit under "bert.", and with model_type present the embedder finds
// them there.
TEST(EncoderLoaderTest, EmbedderFindsPrefixedWeightsThroughModelType) {
  TempDir tmp;
  copy_snapshot("embedder-prefixed", tmp / "snap");
  EXPECT_EQ(load_error(Which::Embedder, tmp / "snap"), "");

  // Without model_type (accepted through "architectures") there is no
  // fallback prefix, and the names under "bert." are not found.
  edit_config(tmp / "snap", [](json& j) { j.erase("model_type"); });
  // With no prefix the encoder tensors are looked up at the root and are missing, and the loader
  // forwards that exact error.
  auto direct = direct_bert_load(tmp / "snap", "");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(load_error(Which::Embedder, tmp / "snap"), "local embedder 'org/m': constructing BERT model: " + direct.error());
}

// Rewrites the reranker fixture's weights.
void edit_weights(const fs::path& dir, const std::function<void(RawTensors&)>& edit) {
  // Reads every tensor into a map, applies the edit, and rewrites the whole file.
  RawTensors t = read_safetensors(dir / "model.safetensors");
  edit(t);
  write_safetensors(dir / "model.safetensors", t);
}

// The reranker fixture keeps its encoder and pooler under "bert." and its one-label classifier at
// the root. The pooler is optional but, when present, needs both tensors under "bert."; the
// classifier must be exactly [1, 32] at the root.
TEST(EncoderLoaderTest, CrossEncoderHeads) {
  const std::string prefix = "local reranker 'org/m': ";
  struct Case {
    const char* what;
    std::function<void(RawTensors&)> edit;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"pooler under bert. with everything else", [](RawTensors&) {}, ""},
      {"no pooler at all",
       [](RawTensors& t) {
         t.erase("bert.pooler.dense.weight");
         t.erase("bert.pooler.dense.bias");
       },
       ""},
      {"a pooler weight at the root of a prefixed file is looked for under bert.",
       [](RawTensors& t) {
         t["pooler.dense.weight"] = t.at("bert.pooler.dense.weight");
         t["pooler.dense.bias"] = t.at("bert.pooler.dense.bias");
         t.erase("bert.pooler.dense.weight");
         t.erase("bert.pooler.dense.bias");
       },
       prefix + "pooler head: missing tensor bert.pooler.dense.weight"},
      {"a pooler weight without its bias",
       [](RawTensors& t) { t.erase("bert.pooler.dense.bias"); },
       prefix + "pooler head: missing tensor bert.pooler.dense.bias"},
      {"a two-label classifier",
       [](RawTensors& t) {
         // Two output rows give [2, 32], and the head accepts only one label.
         t["classifier.weight"] = testing::f32_tensor({2, 32}, std::vector<float>(64, 0.5f));
         t["classifier.bias"] = testing::f32_tensor({2}, {0.f, 0.f});
       },
       prefix + "classifier head: shape mismatch for classifier.weight: expected [1, 32], got [2, 32]"},
      {"a classifier under bert. is not the root's",
       [](RawTensors& t) {
         t["bert.classifier.weight"] = t.at("classifier.weight");
         t["bert.classifier.bias"] = t.at("classifier.bias");
         t.erase("classifier.weight");
         t.erase("classifier.bias");
       },
       prefix + "classifier head: missing tensor classifier.weight"},
      {"an encoder weight missing",
       [](RawTensors& t) { t.erase("bert.encoder.layer.1.output.dense.weight"); },
       "constructing BERT model"},  // the rest is the tensor library's text
  };
  for (const Case& c : cases) {
    TempDir tmp;
    copy_snapshot("reranker", tmp / "snap");
    edit_weights(tmp / "snap", c.edit);
    const std::string got = load_error(Which::Reranker, tmp / "snap");
    if (c.error == "constructing BERT model") {
      // Rebuilt with the "bert" prefix the reranker uses. The check that the missing tensor is
      // named guards against the case passing on an unrelated error.
      auto direct = direct_bert_load(tmp / "snap", "bert");
      ASSERT_FALSE(direct.ok());
      EXPECT_NE(direct.error().find("bert.encoder.layer.1.output.dense.weight"), std::string::npos) << direct.error();
      EXPECT_EQ(got, prefix + "constructing BERT model: " + direct.error());
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
}

// The pair template carries 20 special tokens. With the position table cut to 8 rows, the loader
// asks for the 16-token minimum, which is less than the specials alone, so the tokenizer refuses
// the truncation.
TEST(EncoderLoaderTest, TruncationTheTokenizerCannotHonour) {
  // A pair template with more special tokens than the 16-token minimum.
  TempDir tmp;
  copy_snapshot("reranker", tmp / "snap");
  json tj = json::parse(read_file(tmp / "snap" / "tokenizer.json"));
  json pair = json::array();
  for (int i = 0; i < 20; ++i) pair.push_back({{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}});
  pair.push_back({{"Sequence", {{"id", "A"}, {"type_id", 0}}}});
  pair.push_back({{"Sequence", {{"id", "B"}, {"type_id", 1}}}});
  tj["post_processor"]["pair"] = pair;
  write_file(tmp / "snap" / "tokenizer.json", tj.dump());
  edit_config(tmp / "snap", [](json& j) { j["max_position_embeddings"] = 8; });
  edit_weights(tmp / "snap", [](RawTensors& t) {
    // Shrinks the position table to 8 rows of 32 four-byte floats to match the edited config, so
    // model construction succeeds and the truncation step is the one that fails.
    auto& pos = t.at("bert.embeddings.position_embeddings.weight");
    pos.shape = {8, 32};
    pos.bytes.resize(8 * 32 * 4);
  });

  auto tokenizer = tok::Tokenizer::from_file(tmp / "snap" / "tokenizer.json");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error();
  // The same request the loader derives for this snapshot: 16 tokens, cutting only the second
  // text. Its refusal text is the loader's expected suffix.
  auto rejected = tokenizer->set_truncation(tok::TruncationParams{16, 0, tok::TruncationStrategy::OnlySecond,
                                                                  tok::TruncationDirection::Right});
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(load_error(Which::Reranker, tmp / "snap"), "local reranker 'org/m': truncation config: " + rejected.error());
}

// RoBERTa, XLM-RoBERTa and CamemBERT snapshots: the encoder under
// "roberta." whatever the model_type, or at the root; the cross-encoder's
// classifier.dense / classifier.out_proj head. The tokenizer is the BERT
// fixture's, so that only the encoder and heads are on trial here.
TEST(EncoderLoaderTest, RobertaFamilySnapshots) {
  struct Case {
    const char* what;
    Which which;
    const char* fixture;
    std::function<void(json&)> config;
    std::function<void(RawTensors&)> weights;
    std::string error;  // after "<label> 'org/m': "; "" for success
  };
  // same and keep leave the config and weights as they are. model_type returns an editor that sets
  // that one field.
  auto same = [](json&) {};
  auto keep = [](RawTensors&) {};
  auto model_type = [](const char* t) { return [t](json& j) { j["model_type"] = t; }; };
  const Case cases[] = {
      {"RoBERTa under roberta.", Which::Embedder, "roberta-embedder", same, keep, ""},
      {"XLM-RoBERTa under roberta.: the family's prefix, not the model_type's", Which::Embedder,
       "roberta-embedder", model_type("xlm-roberta"), keep, ""},
      {"CamemBERT under roberta.", Which::Embedder, "roberta-embedder", model_type("camembert"), keep, ""},
      {"the family named by architectures alone", Which::Embedder, "roberta-embedder",
       [](json& j) {
         j.erase("model_type");
         j["architectures"] = {"XLMRobertaModel"};
       },
       keep, ""},
      {"XLM-RoBERTa at the root", Which::Embedder, "xlmr-embedder", same, keep, ""},
      {"CamemBERT at the root", Which::Embedder, "xlmr-embedder", model_type("camembert"), keep, ""},
      {"a position table with no row after the pad id", Which::Embedder, "xlmr-embedder",
       [](json& j) { j["max_position_embeddings"] = 2; }, keep,
       "constructing BERT model: max_position_embeddings 2 leaves no position after pad_token_id 1 (positions "
       "count from pad_token_id + 1)"},
      {"no pad_token_id", Which::Embedder, "xlmr-embedder", [](json& j) { j.erase("pad_token_id"); }, keep,
       "parsing config.json: missing required key \"pad_token_id\""},
      {"a BERT model_type does not look under roberta.", Which::Embedder, "roberta-embedder", model_type("bert"),
       keep, "constructing BERT model: missing tensor embeddings.word_embeddings.weight"},
      {"RoBERTa cross-encoder as transformers saves it", Which::Reranker, "roberta-reranker", same, keep, ""},
      {"XLM-RoBERTa cross-encoder", Which::Reranker, "xlmr-reranker", same, keep, ""},
      {"a pooler beside the RoBERTa head is not used", Which::Reranker, "roberta-reranker", same,
       [](RawTensors& t) {
         t["roberta.pooler.dense.weight"] = testing::f32_tensor({2, 2}, {0, 0, 0, 0});
         t["roberta.pooler.dense.bias"] = testing::f32_tensor({2}, {0, 0});
       },
       ""},
      {"a BERT-style head on a RoBERTa encoder", Which::Reranker, "roberta-reranker", same,
       [](RawTensors& t) {
         t["classifier.weight"] = t.at("classifier.out_proj.weight");
         t["classifier.bias"] = t.at("classifier.out_proj.bias");
         for (const char* n : {"classifier.dense.weight", "classifier.dense.bias", "classifier.out_proj.weight",
                               "classifier.out_proj.bias"})
           t.erase(n);
       },
       ""},
      {"the head without out_proj", Which::Reranker, "roberta-reranker", same,
       [](RawTensors& t) { t.erase("classifier.out_proj.weight"); },
       "classifier head: missing tensor classifier.out_proj.weight"},
      {"the head without its dense bias", Which::Reranker, "roberta-reranker", same,
       [](RawTensors& t) { t.erase("classifier.dense.bias"); },
       "classifier head: missing tensor classifier.dense.bias"},
      {"a two-label head", Which::Reranker, "xlmr-reranker", same,
       [](RawTensors& t) {
         // [2, 32] against the required single label gives the shape mismatch below.
         t["classifier.out_proj.weight"] = testing::f32_tensor({2, 32}, std::vector<float>(64, 0.5f));
         t["classifier.out_proj.bias"] = testing::f32_tensor({2}, {0.f, 0.f});
       },
       "classifier head: shape mismatch for classifier.out_proj.weight: expected [1, 32], got [2, 32]"},
      {"a BERT model_type keeps the BERT prefix", Which::Reranker, "roberta-reranker", model_type("bert"), keep,
       "constructing BERT model: missing tensor embeddings.word_embeddings.weight"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp / "snap";
    copy_snapshot(c.fixture, dir);
    // Every case uses the BERT fixture's tokenizer, so only config and weight differences can
    // change the outcome.
    fs::copy_file(testing::fixture("embedder") / "tokenizer.json", dir / "tokenizer.json",
                  fs::copy_options::overwrite_existing);
    edit_config(dir, c.config);
    edit_weights(dir, c.weights);
    const std::string got = load_error(c.which, dir);
    // Success cases expect "", and failures expect the label and repo before the case's text.
    EXPECT_EQ(got, c.error.empty() ? "" : label(c.which) + " 'org/m': " + c.error) << c.what;
  }
}

// The cross-encoder cuts pairs to what the position table holds, at least
// 16 tokens: RoBERTa's 514 rows hold 512 tokens after pad_token_id 1.
TEST(EncoderLoaderTest, CrossEncoderTruncationLength) {
  // One position layout and table size, with the truncation length the reranker must derive.
  struct Case {
    nn::Positions positions;
    size_t max_positions, pad;
    size_t length;
  };
  // FromZero uses the table size and ignores pad: 512 gives 512, and 8 is raised to 16. AfterPad
  // subtracts pad + 1: 514 - 2 = 512, 42 - 2 = 40, and 20 - 4 = 16.
  const Case cases[] = {
      {nn::Positions::FromZero, 512, 0, 512}, {nn::Positions::FromZero, 512, 1, 512},
      {nn::Positions::FromZero, 8, 0, 16},    {nn::Positions::AfterPad, 514, 1, 512},
      {nn::Positions::AfterPad, 42, 1, 40},   {nn::Positions::AfterPad, 20, 3, 16},
  };
  for (const Case& c : cases) {
    nn::BertConfig cfg;
    cfg.positions = c.positions;
    cfg.max_position_embeddings = c.max_positions;
    cfg.pad_token_id = c.pad;
    const tok::TruncationParams p = local::reranker_truncation(cfg);
    EXPECT_EQ(p.max_length, c.length) << c.max_positions << " positions, pad " << c.pad;
    // Every case cuts only the second text of a pair.
    EXPECT_EQ(p.strategy, tok::TruncationStrategy::OnlySecond);
  }
}

// Any value, including "0" and the empty string, prints the notice once on stderr. Only an unset
// variable prints nothing.
TEST(EncoderLoaderTest, CpuNoticeWhenTheVariableIsSetAtAll) {
  struct Case {
    std::optional<std::string> value;
    std::string notice;
  };
  const Case cases[] = {
      {"1", "local embedder 'org/m': QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n"},
      {"0", "local embedder 'org/m': QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n"},
      {"", "local embedder 'org/m': QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("QUILLBAX_EMBEDDER_CPU", c.value);
    ::testing::internal::CaptureStderr();
    auto e = LocalEmbedder::load(testing::fixture("embedder"), "org/m");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice);
    EXPECT_TRUE(e.ok()) << e.error();
  }
  // The reranker prints the same notice under its own label and repo.
  testing::ScopedEnv env("QUILLBAX_EMBEDDER_CPU", "1");
  ::testing::internal::CaptureStderr();
  auto r = LocalCrossEncoder::load(testing::fixture("reranker"), "x/y");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "local reranker 'x/y': QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n");
  EXPECT_TRUE(r.ok()) << r.error();

  // The notice comes before the weights are read: a load that fails there
  // has printed it already.
  TempDir tmp;
  copy_snapshot("embedder", tmp / "snap");
  // An empty weights file makes the load fail after the notice, which shows the variable is read
  // before model.safetensors.
  write_file(tmp / "snap" / "model.safetensors", "");
  ::testing::internal::CaptureStderr();
  EXPECT_NE(load_error(Which::Embedder, tmp / "snap"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "local embedder 'org/m': QUILLBAX_EMBEDDER_CPU set \u2014 using CPU\n");
}

}  // namespace
}  // namespace quillbax::infer
