/*
 * Checks Blake3Hasher and blake3() against a JSON file of reference vectors, whose path comes from
 * the QUILLBAX_BLAKE3_VECTORS macro, and against a set of fixed digests. Each vector is checked
 * one-shot, as full extended output, and incrementally in pieces of several sizes. Further tests
 * check that finalize leaves the hasher usable and that extended outputs of different lengths
 * share a prefix.
 */
#include "quillbax/blake3/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillbax {
namespace {


// The vectors' input: 0, 1, ..., 250 repeated.
std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> v(len);
  // The period 251 divides neither 64 nor 1024, so successive blocks and chunks hold different
  // bytes.
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

struct Vector {
  size_t input_len;
  std::string hash;  // extended output, hex
};

std::vector<Vector> load_vectors() {
  std::ifstream in(QUILLBAX_BLAKE3_VECTORS);
  EXPECT_TRUE(in.good()) << QUILLBAX_BLAKE3_VECTORS;
  // parse throws on malformed JSON and at() throws on a missing field; either fails the test.
  nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<Vector> out;
  for (const auto& c : doc.at("cases")) {
    out.push_back({c.at("input_len").get<size_t>(), c.at("hash").get<std::string>()});
  }
  return out;
}

TEST(Blake3Vectors, OneShotIncrementalAndExtendedOutput) {
  std::vector<Vector> vectors = load_vectors();
  // The exact count catches a truncated or wrong vector file.
  ASSERT_EQ(vectors.size(), 35u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE("input_len=" + std::to_string(v.input_len));
    std::vector<uint8_t> input = pattern(v.input_len);

    // Default length: the first 32 bytes of the extended output.
    EXPECT_EQ(to_hex(blake3(input)), v.hash.substr(0, 64));

    // Extended output of the vector's full length.
    Blake3Hasher whole;
    whole.update(input);
    // Two hex digits make one byte, so the buffer has the vector's full length.
    std::vector<uint8_t> xof(v.hash.size() / 2);
    whole.finalize_xof(xof);
    EXPECT_EQ(to_hex(xof), v.hash);

    // The same input in uneven pieces, crossing block and chunk borders.
    for (size_t piece : {1u, 7u, 63u, 64u, 65u, 1023u, 1024u, 1025u}) {
      Blake3Hasher h;
      // The min cuts the final piece: a 1025-byte input in pieces of 1024 is fed as 1024 bytes,
      // then 1.
      for (size_t off = 0; off < input.size(); off += piece) {
        h.update(std::span<const uint8_t>(input).subspan(off, std::min(piece, input.size() - off)));
      }
      // Every piece size must give the one-shot digest, which depends on update deferring the
      // close of blocks and chunks.
      EXPECT_EQ(to_hex(h.finalize()), v.hash.substr(0, 64)) << "piece=" << piece;
    }
  }
}

// Expected digests produced with b3sum 1.2.0.
TEST(Blake3, MatchesB3sumOnTexts) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"",
       "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc",
       "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"The quick brown fox jumps over the lazy dog",
       "2f1514181aadccd913abd94cfa592701a5686ab23f8df1dff1b74710febc6d4a"},
      {"quillbax.llm.usage.error.v1localthenlper/gte-smallembedderembed",
       "2ed8fbce29199a76d0d8b269ef863663c789270653025bb36cfd5b9f516f6ebb"},
      {std::string(1024, 'x'),
       "71c7a224be567fb9acd2c32f87359835322cf9241b9c01f247fff2b4bdabf644"},
      {std::string(1025, 'x'),
       "71b7ce25ca2144dcf4d7ed561d8a526bb7f7adaf8d10a124540d82bf113678c9"},
      {std::string(4097, 'y'),
       "71c8ef3b2621b7ac30aee9e5e461d2a075a814eb39d98d918392ef7adbd86ab4"},
      {repeat("0123456789", 1000) + "tail",
       "41c5bae3b7df3a6f85825fe8449c5fecd58b3a9605d53d3f24a8b1c1767314d0"},
  };
  // The streamed size identifies the failing case without printing long inputs.
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(blake3(std::string_view(c.input))), c.digest) << c.input.size();
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  Blake3Hasher h;
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finalize(), blake3(std::string_view("abc")));
  // A second finalize with no input in between must give the same digest.
  EXPECT_EQ(h.finalize(), blake3(std::string_view("abc")));
  h.update(std::string_view("def"));
  // Input given after a finalize extends the earlier input rather than starting a new hash.
  EXPECT_EQ(h.finalize(), blake3(std::string_view("abcdef")));
}

TEST(Blake3, ExtendedOutputPrefixesAgree) {
  Blake3Hasher h;
  h.update(std::string_view("quillbax"));
  std::vector<uint8_t> long_out(200), short_out(65);
  h.finalize_xof(long_out);
  // 65 bytes reach one byte into the second output block, so the prefix check covers two
  // compressions.
  h.finalize_xof(short_out);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
  // finalize must equal the first 32 bytes of any extended output.
  auto digest = h.finalize();
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), long_out.begin()));
}

}  // namespace
}  // namespace quillbax
