// The tokenizer's own behaviour beyond agreement with the reference: load
// errors, truncation settings it refuses, input it refuses, and use from
// several threads at once.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden.h"
#include "quillbax/tokenizer/tokenizer.h"

namespace quillbax::tok {
namespace {

using nlohmann::json;

std::string model_file(const std::string& folder) {
  return std::string(QUILLBAX_MODELS_META) + "/" + folder + "/tokenizer.json";
}

// A small BERT-style tokenizer.json: [CLS] $A [SEP] / [CLS] $A [SEP] $B:1 [SEP]:1.
json small() {
  // Ids 0–3 are the four special tokens that are also listed in added_tokens below. The rest are
  // whole words and "##" continuation pieces for the WordPiece model.
  json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"hello", 4}, {"world", 5},
                {"##s", 6},   {",", 7},     {"un", 8},    {"##aff", 9}, {"##able", 10}, {"a", 11}};
  // special and special1 differ only in type_id. This lets the pair template's closing [SEP] carry
  // type id 1, like sequence B.
  auto special = [](const char* s) { return json{{"SpecialToken", {{"id", s}, {"type_id", 0}}}}; };
  auto special1 = [](const char* s) { return json{{"SpecialToken", {{"id", s}, {"type_id", 1}}}}; };
  // seq places sequence A or B in a template with the given type id.
  auto seq = [](const char* s, int t) { return json{{"Sequence", {{"id", s}, {"type_id", t}}}}; };
  json added = json::array();
  // Each special token is registered again as an added token with the same id it has in vocab.
  for (auto [content, id] : {std::pair{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}})
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  // truncation and padding are null, so a tokenizer loaded from this file starts without
  // truncation.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true}, {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {special("[CLS]"), seq("A", 0), special("[SEP]")}},
        {"pair", {special("[CLS]"), seq("A", 0), special("[SEP]"), seq("B", 1), special1("[SEP]")}},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100}, {"vocab", vocab}}},
  };
}

// from_json takes text, so the json object is dumped first; a load failure is recorded as a
// non-fatal expectation.
Tokenizer load(const json& j) {
  auto t = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.ok()) << t.error();
  return std::move(t).value();
}

// ids_of encodes a one-text batch with special tokens and returns that encoding's ids. After
// recording a failure it returns an empty vector.
std::vector<uint32_t> ids_of(const Tokenizer& t, std::string_view text) {
  std::vector<std::string_view> texts{text};
  auto r = t.encode_batch(texts, true);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? (*r)[0].ids : std::vector<uint32_t>{};
}

TEST(TokenizerLoad, EncodesTheSmallTokenizer) {
  Tokenizer t = load(small());
  // Trace: lowercasing gives "hello, worlds unaffable". "," is split off as 7, "worlds" becomes
  // world(5) + ##s(6), and "unaffable" becomes un ##aff ##able (8, 9, 10). [CLS]=2 and [SEP]=3
  // wrap the result.
  EXPECT_EQ(ids_of(t, "Hello, worlds unaffable"), (std::vector<uint32_t>{2, 4, 7, 5, 6, 8, 9, 10, 3}));
  // "héllo" must come out as hello (4). The literal "[SEP]" in the text is matched as token 3, and
  // "x" is not in the vocabulary, so it becomes [UNK] (1).
  EXPECT_EQ(ids_of(t, "héllo [SEP]x"), (std::vector<uint32_t>{2, 4, 3, 1, 3}));
  // small() sets truncation to null, so none is loaded.
  EXPECT_FALSE(t.truncation().has_value());
}

// Truncation written in the file is loaded as it stands. The values checked are those of the
// gte-small file; the cross-encoder file has none.
TEST(TokenizerLoad, RealFilesKeepTheirTruncation) {
  auto gte = Tokenizer::from_file(model_file("thenlper--gte-small"));
  ASSERT_TRUE(gte.ok()) << gte.error();
  ASSERT_TRUE(gte->truncation().has_value());
  EXPECT_EQ(gte->truncation()->max_length, 128u);
  EXPECT_EQ(gte->truncation()->stride, 0u);
  EXPECT_EQ(gte->truncation()->strategy, TruncationStrategy::LongestFirst);
  EXPECT_EQ(gte->truncation()->direction, TruncationDirection::Right);
  auto marco = Tokenizer::from_file(model_file("cross-encoder--ms-marco-MiniLM-L-6-v2"));
  ASSERT_TRUE(marco.ok()) << marco.error();
  EXPECT_FALSE(marco->truncation().has_value());
}

// Each case replaces one top-level key of small() and expects from_json's exact message, so every
// message must name the failing field or part.
TEST(TokenizerLoad, FailuresNameTheFailingPart) {
  struct Case {
    const char* name;
    json patch;  // merged into small() at the top level
    std::string error;
  };
  // The model and post_processor sub-objects are copied, damaged, and then passed whole as patch
  // values, because update replaces top-level keys rather than merging into them.
  json bad_vocab = small()["model"];
  bad_vocab["vocab"]["x"] = -3;
  json no_unk = small()["model"];
  no_unk.erase("unk_token");
  json missing_special = small()["post_processor"];
  missing_special["special_tokens"].erase("[SEP]");
  // Both templates in small() add three special tokens: [CLS] A [SEP] for one text, and [CLS] A
  // [SEP] B [SEP] for a pair. That is why max_length 2 is refused.
  const Case cases[] = {
      {"foreign normalizer", {{"normalizer", {{"type", "ByteLevel"}}}}, "unsupported normalizer type 'ByteLevel'"},
      {"normalizer without type", {{"normalizer", {{"lowercase", true}}}}, "normalizer has no 'type'"},
      {"foreign pre-tokenizer", {{"pre_tokenizer", {{"type", "CharDelimiterSplit"}}}},
       "unsupported pre_tokenizer type 'CharDelimiterSplit'"},
      {"unknown punctuation behaviour", {{"pre_tokenizer", {{"type", "Punctuation"}, {"behavior", "Sideways"}}}},
       "unknown Punctuation behavior 'Sideways'"},
      {"foreign model", {{"model", {{"type", "WordLevel"}, {"vocab", json::object()}}}}, "unsupported model type 'WordLevel'"},
      {"negative id", {{"model", bad_vocab}}, "field 'model.vocab.x' is not an unsigned integer"},
      {"no unknown token", {{"model", no_unk}}, "missing field 'model.unk_token'"},
      {"foreign post-processor", {{"post_processor", {{"type", "Frobnicate"}}}},
       "unsupported post_processor type 'Frobnicate'"},
      {"template without its token", {{"post_processor", missing_special}}, "post_processor: missing special token '[SEP]'"},
      {"unknown truncation strategy", {{"truncation", {{"max_length", 8}, {"strategy", "Middle"}}}},
       "unknown truncation strategy 'Middle'"},
      {"truncation shorter than the special tokens", {{"truncation", {{"max_length", 2}}}},
       "truncation max_length 2 is less than the 3 special tokens the tokenizer adds"},
      {"unknown padding strategy", {{"padding", {{"strategy", "Longest"}}}}, "unknown padding strategy \"Longest\""},
      {"added token without content", {{"added_tokens", {{{"id", 5}}}}}, "missing field 'added_tokens[].content'"},
      {"replace pattern of no kind",
       {{"normalizer", {{"type", "Replace"}, {"pattern", {{"Glob", "*"}}}, {"content", ""}}}},
       "normalizer Replace pattern is not {\"String\": ...} or {\"Regex\": ...}"},
      {"replace pattern of both kinds",
       {{"normalizer", {{"type", "Replace"}, {"pattern", {{"String", "a"}, {"Regex", "a"}}}, {"content", ""}}}},
       "normalizer Replace pattern is not {\"String\": ...} or {\"Regex\": ...}"},
      {"replace without content", {{"normalizer", {{"type", "Replace"}, {"pattern", {{"String", "a"}}}}}},
       "missing field 'normalizer.content'"},
      {"prepend without its text", {{"normalizer", {{"type", "Prepend"}}}}, "missing field 'normalizer.prepend'"},
      {"split without behaviour", {{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "a"}}}}}},
       "missing field 'pre_tokenizer.behavior'"},
      {"split without pattern", {{"pre_tokenizer", {{"type", "Split"}, {"behavior", "Isolated"}}}},
       "missing field 'pre_tokenizer.pattern'"},
      {"split regex not a string",
       {{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", 5}}}, {"behavior", "Isolated"}}}},
       "pre_tokenizer Split pattern is not a string"},
      {"post-processor sequence without list", {{"post_processor", {{"type", "Sequence"}}}},
       "post_processor Sequence has no 'processors' list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = small();
    // json::update overwrites each top-level key of j with the patch's value.
    j.update(c.patch);
    auto t = Tokenizer::from_json(j.dump());
    // ASSERT ends the whole test at the first case that loads instead of failing.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
}

TEST(TokenizerLoad, FileAndDocumentFailures) {
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.ok());
  // The message is the path followed by the system's error text for the failed open.
  EXPECT_EQ(missing.error(), "cannot open /nonexistent/tokenizer.json: No such file or directory");
  auto broken = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 checks only the prefix, since the parser's detail after "invalid JSON: "
  // is not fixed here.
  EXPECT_EQ(broken.error().rfind("invalid JSON: ", 0), 0u) << broken.error();
  auto array = Tokenizer::from_json("[]");
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error(), "the tokenizer file is not a JSON object");
  auto empty = Tokenizer::from_json("{}");
  ASSERT_FALSE(empty.ok());
  // An empty object fails on the first required field that is checked, which is model.
  EXPECT_EQ(empty.error(), "missing field 'model'");
}

TEST(TokenizerTruncation, AcceptsTheCrossEncoderSettings) {
  auto t = Tokenizer::from_file(model_file("cross-encoder--ms-marco-MiniLM-L-6-v2"));
  ASSERT_TRUE(t.ok()) << t.error();
  // The aggregate order is max_length, stride, strategy, direction.
  TruncationParams p{512, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right};
  ASSERT_TRUE(t->set_truncation(p).ok());
  ASSERT_TRUE(t->truncation().has_value());
  EXPECT_EQ(t->truncation()->max_length, 512u);
  EXPECT_EQ(t->truncation()->strategy, TruncationStrategy::OnlySecond);
  // Passing nullopt turns truncation off and must succeed.
  ASSERT_TRUE(t->set_truncation(std::nullopt).ok());
  EXPECT_FALSE(t->truncation().has_value());
}

TEST(TokenizerTruncation, RefusesSettingsItCannotHonourAndKeepsTheOldOnes) {
  Tokenizer t = load(small());
  // This setting (6, OnlySecond) is the baseline that each refused setting below must leave in
  // place.
  ASSERT_TRUE(t.set_truncation(TruncationParams{6, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right}).ok());
  struct Case {
    TruncationParams params;
    std::string error;
  };
  const Case cases[] = {
      {{2, 0, TruncationStrategy::LongestFirst, TruncationDirection::Right},
       "truncation max_length 2 is less than the 3 special tokens the tokenizer adds"},
      {{6, 5, TruncationStrategy::LongestFirst, TruncationDirection::Right},
       "truncation stride 5 is greater than the 4 tokens left beside the special tokens"},
  };
  for (const Case& c : cases) {
    auto s = t.set_truncation(c.params);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    // A refused set_truncation must not half-apply: the earlier max_length and strategy are still
    // there.
    EXPECT_EQ(t.truncation()->max_length, 6u);
    EXPECT_EQ(t.truncation()->strategy, TruncationStrategy::OnlySecond);
  }
  // Stride 4 with max_length 6 is accepted, which is the limit named in the stride error above.
  EXPECT_TRUE(t.set_truncation(TruncationParams{6, 4, TruncationStrategy::LongestFirst, TruncationDirection::Left}).ok());
  // max_length equal to the three special tokens is accepted; only values below three are refused.
  EXPECT_TRUE(t.set_truncation(TruncationParams{3, 0, TruncationStrategy::LongestFirst, TruncationDirection::Left}).ok());
}

TEST(TokenizerTruncation, OnlySecondCutsTheDocumentOrFails) {
  Tokenizer t = load(small());
  // max_length 7 minus the three pair special tokens leaves four tokens for the two texts.
  ASSERT_TRUE(t.set_truncation(TruncationParams{7, 0, TruncationStrategy::OnlySecond, TruncationDirection::Right}).ok());
  const TextPair pairs[] = {{"hello", "world hello world a"}, {"hello world hello world", "a a"}};
  // Trace: "hello" takes one of the four places, so the five-token document is cut from the right
  // to three tokens: world hello world. This gives 2 4 3 5 4 5 3, with type id 1 from the document
  // onward.
  auto ok = t.encode_pair_batch(std::span(pairs, 1), true);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)[0].ids, (std::vector<uint32_t>{2, 4, 3, 5, 4, 5, 3}));
  EXPECT_EQ((*ok)[0].type_ids, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 1}));
  // In pair 1 the first text alone has four tokens and fills the budget. OnlySecond would have to
  // remove both tokens of "a a", so the whole batch fails and the error names pair 1.
  auto bad = t.encode_pair_batch(pairs, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "pair 1: cannot truncate to 4 tokens: the second sequence has 2 tokens and 2 must go");
  const std::string_view single[] = {"hello world hello world a a"};
  auto one = t.encode_batch(single, true);
  ASSERT_FALSE(one.ok());
  // OnlySecond truncation needs a second sequence, so a single text is refused rather than cut.
  EXPECT_EQ(one.error(), "text 0: only-second truncation needs a pair, and this is a single text");
}

TEST(TokenizerInput, RefusesInvalidUtf8) {
  Tokenizer t = load(small());
  struct Case {
    std::string text;
    std::string error;
  };
  // The valid "hello" sits at index 0 so that the error must name text 1. The byte offset is where
  // the bad sequence starts within that text; for example, the surrogate starts at byte 1 after
  // "a".
  const Case cases[] = {
      {"abc\xff", "text 1: invalid UTF-8 at byte 3"},
      {"\xc0\x80", "text 1: invalid UTF-8 at byte 0"},            // overlong NUL
      {"a\xed\xa0\x80", "text 1: invalid UTF-8 at byte 1"},       // surrogate
      {"ab\xf4\x90\x80\x80", "text 1: invalid UTF-8 at byte 2"},  // above U+10FFFF
      {"hello\xe2\x82", "text 1: invalid UTF-8 at byte 5"},       // cut short
      {"\x80", "text 1: invalid UTF-8 at byte 0"},                // stray continuation
  };
  for (const Case& c : cases) {
    const std::string_view texts[] = {"hello", c.text};
    auto r = t.encode_batch(texts, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Pair errors use the "pair" prefix and the pair's index. Byte 3 here is the \xff inside the
  // second text.
  const TextPair pairs[] = {{"hello", "wor\xffld"}};
  auto r = t.encode_pair_batch(pairs, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pair 0: invalid UTF-8 at byte 3");
}

// An unk_token missing from the vocabulary does not stop loading. It only fails an encode that
// actually needs the unknown token.
TEST(TokenizerInput, UnknownTokenMissingFromTheVocabulary) {
  json j = small();
  j["model"]["unk_token"] = "[NOPE]";
  Tokenizer t = load(j);
  // "hello" is in the vocabulary, so it never reaches the unknown token.
  EXPECT_EQ(ids_of(t, "hello"), (std::vector<uint32_t>{2, 4, 3}));
  const std::string_view texts[] = {"zzz"};
  auto r = t.encode_batch(texts, true);
  ASSERT_FALSE(r.ok());
  // "zzz" has no matching pieces, so WordPiece needs [NOPE] and the text fails.
  EXPECT_EQ(r.error(), "text 0: WordPiece: the unknown token '[NOPE]' is not in the vocabulary");
}

// Empty spans succeed and give empty results.
TEST(TokenizerInput, EmptyBatchesEncodeToNothing) {
  Tokenizer t = load(small());
  auto texts = t.encode_batch({}, true);
  ASSERT_TRUE(texts.ok());
  EXPECT_TRUE(texts->empty());
  auto pairs = t.encode_pair_batch({}, true);
  ASSERT_TRUE(pairs.ok());
  EXPECT_TRUE(pairs->empty());
}

TEST(TokenizerInput, RegexSearchBeyondTheBacktrackingLimitFailsTheBatch) {
  // The engine gives up on this pattern after its retry limit; the batch
  // fails rather than encoding the text unsplit.
  const json pattern = {{"Regex", "(\\w+\\s?)*$"}};
  json split = small();
  split["pre_tokenizer"] = {{"type", "Split"}, {"pattern", pattern}, {"behavior", "Isolated"}, {"invert", false}};
  json replace = small();
  replace["normalizer"] = {{"type", "Replace"}, {"pattern", pattern}, {"content", "x"}};
  for (const json& j : {split, replace}) {
    Tokenizer t = load(j);
    // After thirty letters, the trailing "!" keeps $ from matching. The nested quantifier then
    // makes the engine try many ways to split the run of letters.
    const std::string hard = std::string(30, 'a') + "!";
    const std::string_view texts[] = {"hello", hard};
    auto r = t.encode_batch(texts, true);
    ASSERT_FALSE(r.ok());
    // The error names text 1; "hello" before it encodes fine and does not shift the index.
    EXPECT_EQ(r.error(), "text 1: regex search failed: retry-limit-in-match over");
    const std::string_view easy[] = {"hello"};
    // After the failed search, the same tokenizer still encodes, so the failure does not spoil
    // later calls.
    EXPECT_TRUE(t.encode_batch(easy, true).ok());
  }
}

TEST(TokenizerThreads, OneRegexTokenizerServesManyThreads) {
  json j = small();
  // Replace collapses each whitespace run to one space, then Lowercase runs. In Sequence order,
  // both apply before the Split pattern.
  j["normalizer"] = {{"type", "Sequence"},
                     {"normalizers", {{{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
                                      {{"type", "Lowercase"}}}}};
  j["pre_tokenizer"] = {{"type", "Split"},
                        {"pattern", {{"Regex", " ?\\p{L}+| ?[^\\s\\p{L}]+|\\s+"}}},
                        {"behavior", "Isolated"},
                        {"invert", false}};
  Tokenizer t = load(j);
  std::vector<std::string> owned;
  // Each text has a double space and a tab for the Replace to collapse. The number makes the
  // expected encodings differ between texts.
  for (int i = 0; i < 64; ++i) owned.push_back("Hello,  world " + std::to_string(i) + " unaffable\ta hellos");
  golden::expect_same_from_threads(t, owned, 20);
}

TEST(TokenizerThreads, OneTokenizerServesManyThreads) {
  auto t = Tokenizer::from_file(model_file("thenlper--gte-small"));
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::string> owned;
  // Texts vary in length through the run of 'x' and include accented Latin, CJK and a literal
  // [SEP] token.
  for (int i = 0; i < 64; ++i)
    owned.push_back("Text number " + std::to_string(i) + ": naïve café, 東京 and [SEP] " + std::string(i, 'x'));
  golden::expect_same_from_threads(*t, owned, 20);
}

}  // namespace
}  // namespace quillbax::tok
