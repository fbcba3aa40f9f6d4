// SentencePiece Unigram tokenizers: golden encodings from the reference
// library for tokenizer.json files that transformers wrote for tiny trained
// models (tools/tokenizer/gen_unigram_fixtures.py), the files it refuses,
// load errors of the Unigram model and of the character map (outside input:
// a damaged map must fail to load or normalise within bounds), and one
// tokenizer shared by threads.
#include <cstring>
#include <fstream>
#include <random>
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

// The unigram fixture is parsed once, on first use, and shared by the parameterised cases and
// their names.
const json& fixture() {
  static const json f = json::parse(read_file(QUILLBAX_TOKENIZER_FIXTURES "/unigram.json"));
  return f;
}

json base(const std::string& name) {
  return json::parse(read_file(std::string(QUILLBAX_TOKENIZER_FIXTURES) + "/unigram/" + name + "/tokenizer.json"));
}

// The base file's own precompiled_charsmap.
std::string charsmap_of(const json& obj) {
  // An absent or null normalizer is not an object, so there is no map and "" is returned.
  const json& n = obj["normalizer"];
  if (!n.is_object()) return "";
  // A top-level Precompiled normalizer is checked first. Otherwise the first Precompiled item in
  // "normalizers" is used, and a missing list is treated as empty.
  if (n.value("type", "") == "Precompiled") return n["precompiled_charsmap"];
  for (const json& item : n.value("normalizers", json::array()))
    if (item.value("type", "") == "Precompiled") return item["precompiled_charsmap"];
  return "";
}

// Replaces the generator's "@charsmap" placeholder.
json substitute(const json& value, const std::string& charsmap) {
  // Only the exact string "@charsmap" is replaced. Objects and arrays are rebuilt element by
  // element; iterating an object visits values, so keys stay the same.
  if (value.is_string() && value.get<std::string>() == "@charsmap") return charsmap;
  json out = value;
  if (value.is_object() || value.is_array())
    for (auto it = out.begin(); it != out.end(); ++it) *it = substitute(*it, charsmap);
  return out;
}

json patched(const json& c) {
  json obj = base(c["base"]);
  if (!c.contains("patch")) return obj;
  // The map is taken from the unpatched base, so a patch can put the file's original map back
  // under a different normalizer layout.
  const json patch = substitute(c["patch"], charsmap_of(obj));
  golden::apply_patch(obj, patch);
  return obj;
}

class UnigramReferenceTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UnigramReferenceTest, MatchesReferenceLibrary) {
  const json& c = fixture()["cases"][GetParam()];
  const json& strings = fixture()["strings"];
  SCOPED_TRACE(c["name"].get<std::string>());
  auto tok = Tokenizer::from_json(patched(c).dump());
  if (c.contains("load_error")) {
    // Here only the refusal is checked; the reference's message is shown but not compared.
    EXPECT_FALSE(tok.ok()) << "the reference refused this file: " << c["load_error"].get<std::string>();
    return;
  }
  ASSERT_TRUE(tok.ok()) << tok.error();
  golden::expect_case(*tok, c, strings);
}

std::vector<std::size_t> case_indices() { return golden::case_indices(fixture()); }

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return golden::case_name(fixture(), info.param);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UnigramReferenceTest, ::testing::ValuesIn(case_indices()), case_name);

TEST(UnigramFixture, WasMadeFromConvertedModels) {
  EXPECT_GE(fixture()["cases"].size(), 30u);
  EXPECT_EQ(fixture()["generator"], "tools/tokenizer/gen_unigram_fixtures.py");
}

// A tiny XLM-R style file around `model` and `normalizer`.
json small(json model, json normalizer = nullptr) {
  // The Metaspace pre-tokenizer with "▁" is fixed; only model and normalizer change between cases,
  // and there are no added tokens or post-processor.
  return {{"version", "1.0"},
          {"added_tokens", json::array()},
          {"normalizer", std::move(normalizer)},
          {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}}},
          {"post_processor", nullptr},
          {"model", std::move(model)}};
}

// unk_id defaults to 0, the first piece.
json unigram(json vocab, json unk_id = 0) {
  return {{"type", "Unigram"}, {"unk_id", std::move(unk_id)}, {"vocab", std::move(vocab)}};
}

// with takes j by value and returns the changed copy, so it can be nested inside a case's
// initializer.
json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}

json precompiled(const std::string& base64) {
  return {{"type", "Sequence"},
          {"normalizers", {{{"type", "Precompiled"}, {"precompiled_charsmap", base64}}}}};
}

TEST(UnigramLoad, MalformedModelsAndMapsFailWithTheirReason) {
  // The vocabulary has three pieces, so unk_id 3 is the first id out of range.
  const json vocab = json::array({json::array({"<unk>", 0.0}), json::array({"\u2581", -1.0}), json::array({"a", -2.0})});
  struct Case {
    const char* name;
    json file;
    std::string error;
  };
  // By nlohmann's initializer-list rules, {{"a", -1.0}} builds an object, not a list. {{"a", -1.0,
  // 2}} builds a list whose single entry has three elements.
  const Case cases[] = {
      {"vocab not a list", small(unigram({{"a", -1.0}})), "field 'model.vocab' is not a list of [piece, score] pairs"},
      {"entry not a pair", small(unigram({{"a", -1.0, 2}})), "entry 0 of 'model.vocab' is not a [piece, score] pair"},
      {"score not a number", small(unigram(json::array({json::array({"a", "x"})}))), "entry 0 of 'model.vocab' is not a [piece, score] pair"},
      {"unknown id outside", small(unigram(vocab, 3)),
       "Unigram: 'unk_id' 3 is outside the vocabulary of 3 pieces"},
      {"unknown id in an empty vocabulary", small(unigram(json::array(), 0)),
       "Unigram: the vocabulary is empty but 'unk_id' names a piece"},
      {"negative unknown id", small(unigram(vocab, -1)), "field 'model.unk_id' is not an unsigned integer"},
      {"byte_fallback not a boolean", small(with(unigram(vocab), "byte_fallback", 1)),
       "field 'model.byte_fallback' is not a boolean"},
      {"charsmap missing", small(unigram(vocab), {{"type", "Precompiled"}}),
       "missing field 'normalizer.precompiled_charsmap'"},
      {"charsmap empty", small(unigram(vocab), precompiled("")), "precompiled_charsmap: too short for its trie size"},
      {"charsmap not base64", small(unigram(vocab), precompiled("AAA*")),
       "precompiled_charsmap: invalid base64 character at 3"},
      {"charsmap without padding", small(unigram(vocab), precompiled("AAAAAA")),
       "precompiled_charsmap: invalid base64 (length not a multiple of 4)"},
      {"charsmap with stray bits", small(unigram(vocab), precompiled("AAAAAB==")),
       "precompiled_charsmap: invalid base64 (stray bits before the padding)"},
      // trie size 8 (two units) but only one follows
      {"charsmap trie cut short", small(unigram(vocab), precompiled("CAAAAAAAAAA=")),
       "precompiled_charsmap: the trie needs 8 bytes, 4 follow"},
      {"charsmap with an empty trie", small(unigram(vocab), precompiled("AAAAAGFi")),
       "precompiled_charsmap: the trie is empty"},
      // one unit, then the bytes FF FE: not UTF-8
      {"charsmap strings not UTF-8", small(unigram(vocab), precompiled("BAAAAAAAAAD//g==")),
       "precompiled_charsmap: the replacement strings are not UTF-8 (byte 0)"},
      // one unit: the root's children would lie outside the trie
      {"charsmap root outside", small(unigram(vocab), precompiled("BAAAAAAAAAA=")),
       "precompiled_charsmap: the trie's root is outside it"},
      {"Metaspace without replacement", with(small(unigram(vocab)), "pre_tokenizer", {{"type", "Metaspace"}}),
       "missing field 'pre_tokenizer.replacement'"},
  };
  // Each malformed file must fail to load with exactly its message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Tokenizer::from_json(c.file.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
}

// This is standard base64 with "=" padding: each group of up to three bytes becomes four
// characters. A final group of one byte gives two characters plus "==".
std::string to_base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Going through unsigned char stops bytes of 0x80 and above from sign-extending into the
    // higher bits.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? abc[v & 63] : '=';
  }
  return out;
}

// from_base64 reads until "=" or the first character outside the alphabet. It adds six bits per
// character and emits a byte whenever eight or more are pending.
std::string from_base64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int n = 0;
  for (char ch : text) {
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(abc, ch);
    if (ch == '=' || at == nullptr) break;
    bits = bits << 6 | static_cast<uint32_t>(at - abc);
    // Trace of "QQ==": the first Q gives bits 16 and n 6. The second gives bits 1040 and n 12,
    // which emits (1040 >> 4) & 0xFF = 65, or "A", and leaves n at 4. High bits that shift out of
    // the uint32 are never read.
    if ((n += 6) >= 8) out += static_cast<char>(bits >> (n -= 8) & 0xFF);
  }
  return out;
}

// Damaged copies of the real nmt_nfkc map: each must fail to load, or load
// and normalise (under the sanitizers: within bounds).
TEST(UnigramLoad, DamagedCharacterMapsFailOrStayInBounds) {
  const json real = base("xlmr-nfkc");
  // The real map from the xlmr-nfkc base file, decoded to raw bytes, is the starting point for
  // every damaged copy.
  const std::string bytes = from_base64(charsmap_of(real));
  ASSERT_GT(bytes.size(), 1000u);
  // The fixed seed makes the sixty damaged maps the same on every run.
  std::mt19937 rng(7);
  // The text mixes fullwidth letters, combining accents, a ligature, circled and Roman numerals,
  // CRLF, a variation selector, a Devanagari conjunct, Hangul, a control character and a
  // zero-width space, so normalisation walks many parts of the map.
  const std::string_view text = "Ａ\u0301 ｅ\u0301 ﬁne ① Ⅻ x\r\ny #\ufe0f \u0915\u094d\u0937 한국어 \x01\u200b";
  int loaded = 0;
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    std::string damaged = bytes;
    // The rounds cycle through the three kinds of damage, twenty rounds each.
    const int kind = round % 3;
    if (kind == 0) {  // stray bytes anywhere in the trie
      // Offsets start at 4, leaving the first four bytes, which the next branch treats as the trie
      // size, untouched.
      for (int k = 0; k < 8; ++k) damaged[4 + rng() % 4000] = static_cast<char>(rng());
    } else if (kind == 1) {  // a wrong trie size
      // The size goes up to twice the byte count, so both oversized and in-range sizes occur.
      const uint32_t size = static_cast<uint32_t>(rng() % (bytes.size() * 2));
      // The size is written little-endian into the first four bytes; for example, 0x0102 becomes
      // 02 01 00 00.
      for (int k = 0; k < 4; ++k) damaged[static_cast<std::size_t>(k)] = static_cast<char>(size >> (8 * k));
    } else {  // cut short
      // The copy is truncated to any shorter length, possibly zero.
      damaged.resize(rng() % bytes.size());
    }
    json file = real;
    file["normalizer"] = precompiled(to_base64(damaged));
    auto t = Tokenizer::from_json(file.dump());
    if (!t.ok()) {
      ++refused;
      continue;
    }
    ++loaded;
    std::vector<std::string_view> texts{text};
    // A damaged map that still loads must encode the text without an error.
    EXPECT_TRUE(t->encode_batch(texts, true).ok());
  }
  // At least one damaged map must be refused, and the count check confirms that every round took
  // one of the two paths.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(loaded + refused, 60);
}

TEST(UnigramThreads, OneTokenizerServesManyThreads) {
  auto t = Tokenizer::from_json(base("xlmr-nfkc").dump());
  ASSERT_TRUE(t.ok()) << t.error();
  std::vector<std::string> owned;
  for (int i = 0; i < 64; ++i)
    owned.push_back("Texte numéro " + std::to_string(i) + " : Ｆｕｌｌ ﬁne 東京 <mask> Москва " + std::string(i, 'x'));
  golden::expect_same_from_threads(*t, owned, 10);
}

}  // namespace
}  // namespace quillbax::tok
