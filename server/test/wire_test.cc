// The wire codec against the generated protobuf classes: what the codec
// writes, protobuf reads back unchanged, and byte for byte as protobuf
// writes it; what protobuf writes, the codec decodes; malformed requests are
// refused with the field and the reason.
#include "quillbax/server/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillbax/v1/inference.pb.h"
#include <google/protobuf/stubs/logging.h>

namespace quillbax::server::wire {
namespace {

using namespace std::string_literals;

// Embeddings of `count` vectors of `dim` floats holding `values` in order
// (repeated as needed).
infer::Embeddings embeddings_of(std::size_t count, std::size_t dim, const std::vector<float>& values) {
  // Fills the count x dim grid in flattened order: value i goes to row i / dim, column i % dim,
  // cycling through `values`. For example, count 2, dim 1, values {1, 2} gives rows [1] and [2].
  // With dim 0 the loop never runs, so nothing divides by zero. `values` must not be empty,
  // because its size is a divisor.
  auto e = infer::Embeddings::zeros(count, dim);
  EXPECT_TRUE(e.ok());
  for (std::size_t i = 0; i < count * dim; ++i) e->row(i / dim)[i % dim] = values[i % values.size()];
  return std::move(e).value();
}

TEST(WireEncode, EmbedResponseMatchesProtobuf) {
  struct Case {
    std::size_t count, dim;
    std::vector<float> values;
  };
  // For {1, 300}, the 300 floats take 1200 packed bytes, which is over 127, so the length varint
  // needs two bytes. {700, 500} holds 350000 floats.
  const Case cases[] = {
      {0, 384, {0.0f}},
      {1, 3, {1.0f, -2.5f, 0.0f}},
      {3, 2, {0.25f, -0.0f, 1.0f, 0.0f, 3.0f, std::numeric_limits<float>::denorm_min()}},
      {3, 0, {0.0f}},            // empty vectors
      {1, 300, {0.5f}},          // packed length needs a two-byte varint
      {700, 500, {0.5f, -1.0f, 3.0f}},  // more than the encoder's release step
  };
  // Each case runs with an empty and a non-empty model name, so the encoder has to match protobuf
  // for both the empty and the present model field.
  for (const std::string& model : {""s, "thenlper/gte-small"s}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.dim));
      quillbax::v1::EmbedResponse expected;
      for (std::size_t i = 0; i < c.count; ++i) {
        auto* v = expected.add_embeddings();
        // The index (i * dim + k) % size follows the same cycle as embeddings_of, so both sides
        // hold identical values.
        for (std::size_t k = 0; k < c.dim; ++k) v->add_values(c.values[(i * c.dim + k) % c.values.size()]);
      }
      expected.set_model(model);
      // The size helper and the encoder each get their own freshly built Embeddings. The size
      // computed ahead must equal the length actually written.
      const uint64_t size = embed_response_size(embeddings_of(c.count, c.dim, c.values), model);
      auto bytes = encode_embed_response(embeddings_of(c.count, c.dim, c.values), model);
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, expected.SerializeAsString());
      EXPECT_EQ(bytes->size(), size);
      quillbax::v1::EmbedResponse parsed;
      ASSERT_TRUE(parsed.ParseFromString(*bytes));
      ASSERT_EQ(static_cast<std::size_t>(parsed.embeddings_size()), c.count);
    }
  }
}

// 0x0a is field 1 with the length-delimited wire type, because a tag is (field << 3) | wire type.
// A zero-dimension vector is that tag plus length 0, and each of the three entries is still
// written.
TEST(WireEncode, EmptyVectorIsTwoBytesAndEveryEntryIsWritten) {
  auto empty = encode_embed_response(embeddings_of(3, 0, {0.0f}), "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "\x0a\x00\x0a\x00\x0a\x00"s);
  auto two = encode_embed_response(embeddings_of(2, 1, {1.0f, 2.0f}), "");
  ASSERT_TRUE(two.ok());
  // The outer entry (0x0a, length 6) wraps an inner packed field (0x0a, length 4) holding one
  // little-endian float. 1.0f is 0x3f800000 and 2.0f is 0x40000000.
  const std::string one = "\x0a\x06\x0a\x04"s;
  EXPECT_EQ(*two, one + "\x00\x00\x80\x3f"s + one + "\x00\x00\x00\x40"s);
}

TEST(WireEncode, RerankResponseMatchesProtobuf) {
  for (const std::vector<float>& scores :
       {std::vector<float>{}, std::vector<float>{0.5f}, std::vector<float>{0.1f, 0.9f, 1e-30f}}) {
    for (const std::string& model : {""s, "cross-encoder/ms-marco-MiniLM-L-6-v2"s}) {
      auto bytes = encode_rerank_response(scores, model);
      ASSERT_TRUE(bytes.ok());
      quillbax::v1::RerankResponse expected;
      for (float f : scores) expected.add_scores(f);
      expected.set_model(model);
      EXPECT_EQ(*bytes, expected.SerializeAsString());
    }
  }
}

TEST(WireEncode, CapabilitiesMatchProtobuf) {
  struct Case {
    bool embed, rerank;
    uint32_t dim;
    std::vector<std::string_view> models;
  };
  for (const Case& c : {Case{true, true, 384, {"a/b", "c/d"}}, Case{false, true, 0, {"c/d"}},
                        Case{true, false, 4294967295u, {"a/b"}}, Case{true, true, 1, {"", ""}}}) {
    Capabilities caps{c.embed, c.rerank, c.dim, c.models, "cpu", "0.1.0"};
    quillbax::v1::GetCapabilitiesResponse expected;
    expected.set_embed_enabled(c.embed);
    expected.set_rerank_enabled(c.rerank);
    expected.set_embedding_dim(c.dim);
    for (auto m : c.models) expected.add_models(std::string(m));
    expected.set_device("cpu");
    expected.set_version("0.1.0");
    EXPECT_EQ(encode_capabilities(caps), expected.SerializeAsString());
  }
}

TEST(WireEncode, WithoutEmbedderFieldsOneAndThreeAreAbsent) {
  const std::string bytes = encode_capabilities({false, true, 0, {"c/d"}, "cpu", "0.1.0"});
  // 0x10 is field 2 as a varint (rerank true). 0x22, 0x2a and 0x32 are fields 4, 5 and 6, each
  // length-delimited. A false embed flag and a zero dim leave nothing on the wire.
  EXPECT_EQ(bytes, "\x10\x01\x22\x03" "c/d" "\x2a\x03" "cpu" "\x32\x05" "0.1.0"s);
}

TEST(WireEncode, TooLargeMessage) {
  // 4294967296 is 2^32, one past the largest uint32.
  EXPECT_EQ(too_large_message(4294967296u),
            "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

TEST(WireDecode, RequestsFromProtobuf) {
  quillbax::v1::EmbedRequest e;
  e.add_texts("hello");
  e.add_texts("");
  // The three texts cover an ordinary one, an empty one and one with a two-byte UTF-8 sequence, so
  // empty strings and multibyte text both survive decoding.
  e.add_texts("caf\xc3\xa9");
  e.set_model("m");
  auto got = decode_embed_request(e.SerializeAsString());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->texts, (std::vector<std::string>{"hello", "", "caf\xc3\xa9"}));
  EXPECT_EQ(got->model, "m");

  quillbax::v1::RerankRequest r;
  r.set_query("q");
  r.add_documents("d1");
  r.add_documents("d2");
  r.set_model("x/y");
  auto rr = decode_rerank_request(r.SerializeAsString());
  ASSERT_TRUE(rr.ok()) << rr.error();
  EXPECT_EQ(rr->query, "q");
  EXPECT_EQ(rr->documents, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(rr->model, "x/y");
}

// 0x48 is field 9 as a varint. In the group case, 0x1b opens field 3. The varint field 1 inside it
// and a nested 0x1b 0x1c pair are skipped along with the group, even though field 1 as a varint is
// refused at top level. The ten-byte varint ends in 0x01, so it still fits 64 bits.
TEST(WireDecode, AcceptedForms) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> texts;
    std::string model;
  };
  const Case cases[] = {
      {"empty message", "", {}, ""},
      {"singular field twice: last wins", "\x12\x01" "a" "\x12\x01" "b"s, {}, "b"},
      {"repeated field in wire order", "\x0a\x01" "x" "\x12\x01" "m" "\x0a\x01" "y"s, {"x", "y"}, "m"},
      {"unknown varint field 9 skipped", "\x48\x96\x01" "\x0a\x01" "t"s, {"t"}, ""},
      {"unknown fixed64 and fixed32 skipped", "\x19" "12345678" "\x1d" "1234" "\x0a\x00"s, {""}, ""},
      {"unknown length-delimited skipped", "\x22\x03" "\xff\xfe\xfd" "\x12\x01" "m"s, {}, "m"},
      {"unknown group skipped", "\x1b\x08\x01\x1b\x1c\x1c\x0a\x01" "g"s, {"g"}, ""},
      {"four-byte UTF-8", "\x0a\x04\xf0\x9f\x98\x80"s, {"\xf0\x9f\x98\x80"}, ""},
      {"ten-byte varint", "\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, {}, ""},
  };
  for (const Case& c : cases) {
    auto got = decode_embed_request(c.bytes);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got->texts, c.texts) << c.name;
    EXPECT_EQ(got->model, c.model) << c.name;
  }
}

// Opens `depth` groups on field 3 and then closes them in order. For example, depth 2 gives 1b 1b
// 1c 1c.
std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "\x1b";  // field 3, start group
  for (int i = 0; i < depth; ++i) s += "\x1c";  // field 3, end group
  return s;
}

// When the failing field is known (texts or model), the error names it. Failures in keys, in
// unknown fields or in framing carry only the reason.
TEST(WireDecode, RefusedForms) {
  const std::string pre = "failed to decode Protobuf message: ";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The varint 80 80 80 80 10 is 0x10 << 28 = 2^32, which is too wide for a key. 0x0e and 0x0f
  // carry the wire types 6 and 7. 0x1b 0x24 opens field 3 but ends field 4, since (4 << 3) | 4 =
  // 0x24. A tenth varint byte of 0x02, or an eleventh byte, would exceed 64 bits.
  const Case cases[] = {
      {"\x0a\x02\xff\xfe"s, pre + "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"},
      {"\x12\x03\xed\xa0\x80"s, pre + "EmbedRequest.model: invalid string value: data is not UTF-8 encoded"},
      {"\x0a\x02\xc0\xaf"s, pre + "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"},
      {"\x08\x01"s, pre + "EmbedRequest.texts: invalid wire type: Varint (expected LengthDelimited)"},
      {"\x15" "abcd"s, pre + "EmbedRequest.model: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"\x0a\x05" "ab"s, pre + "EmbedRequest.texts: buffer underflow"},
      {"\x0a"s, pre + "EmbedRequest.texts: invalid varint"},
      {"\x0a\x80"s, pre + "EmbedRequest.texts: invalid varint"},
      {"\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, pre + "invalid varint"},
      {"\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, pre + "invalid varint"},
      {"\x48"s, pre + "invalid varint"},
      {"\x00"s, pre + "invalid tag value: 0"},
      {"\x80\x80\x80\x80\x10"s, pre + "invalid key value: 4294967296"},
      {"\x0e"s, pre + "invalid wire type value: 6"},
      {"\x0f"s, pre + "invalid wire type value: 7"},
      {"\x1c"s, pre + "unexpected end group tag"},
      {"\x1b\x24"s, pre + "unexpected end group tag"},
      {"\x1b"s, pre + "invalid varint"},
      {"\x19" "1234"s, pre + "buffer underflow"},
      {"\x1d" "12"s, pre + "buffer underflow"},
      {"\x22\x05" "ab"s, pre + "buffer underflow"},
      {nested_groups(101), pre + "recursion limit reached"},
  };
  for (const Case& c : cases) {
    auto got = decode_embed_request(c.bytes);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error(), c.message);
  }
  // 100 nested groups decode while 101 are refused, which pins the depth limit at exactly 100.
  EXPECT_TRUE(decode_embed_request(nested_groups(100)).ok());

  // RerankRequest numbers query, documents and model as fields 1, 2 and 3. Each rejection names
  // the field it came from.
  auto r = decode_rerank_request("\x0a\x01\xff"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pre + "RerankRequest.query: invalid string value: data is not UTF-8 encoded");
  r = decode_rerank_request("\x10\x01"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pre + "RerankRequest.documents: invalid wire type: Varint (expected LengthDelimited)");
  r = decode_rerank_request("\x1a\x01\x80"s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), pre + "RerankRequest.model: invalid string value: data is not UTF-8 encoded");
}

// The request has no known fields, so everything in it is skipped as unknown. Invalid UTF-8
// passes, and only framing errors such as the length 5 with no data are refused.
TEST(WireDecode, CapabilitiesRequestSkipsEverythingWellFormed) {
  EXPECT_TRUE(decode_get_capabilities_request("").ok());
  EXPECT_TRUE(decode_get_capabilities_request("\x08\x01\x12\x02\xff\xff"s).ok());  // no UTF-8 check on unknown fields
  auto bad = decode_get_capabilities_request("\x12\x05"s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "failed to decode Protobuf message: buffer underflow");
}

TEST(WireDecode, Utf8ValidityAgreesWithProtobuf) {
  // Every one- and two-byte sequence, and a sample of three- and four-byte
  // ones, judged by both decoders.
  std::vector<std::string> samples;
  // That makes 256 one-byte and 65536 two-byte samples.
  for (int a = 0; a < 256; ++a) {
    samples.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; b += 1) samples.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // Second bytes step by 3 from 0x70 to 0xC5, crossing the continuation range 0x80..0xBF from both
  // sides. Third bytes sit on that range's edges or just outside them. Each three-byte sample is
  // also tried with a continuation byte 0x80 appended.
  for (int a : {0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5})
    for (int b = 0x70; b < 0xC8; b += 3)
      for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
        samples.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        samples.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
      }
  google::protobuf::LogSilencer quiet;  // protobuf logs each invalid string
  for (const std::string& s : samples) {
    quillbax::v1::EmbedRequest probe;
    // Each sample is wrapped as field 2 (model). Samples are at most four bytes long, so one
    // length byte is enough, and protobuf's accept or refuse decision on that string field is used
    // as the reference.
    std::string bytes = "\x12"s + static_cast<char>(s.size()) + s;
    const bool pb_ok = probe.ParseFromString(bytes);
    EXPECT_EQ(valid_utf8(s), pb_ok) << "bytes of length " << s.size() << " starting "
                                     << static_cast<int>(static_cast<unsigned char>(s[0]));
  }
}

}  // namespace
}  // namespace quillbax::server::wire
