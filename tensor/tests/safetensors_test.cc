/*
 * Tests the safetensors reader against files built in memory as an 8-byte header length, JSON
 * header text and a data area. Valid files are opened with from_bytes or open, and their tensors
 * are read as float32 through get. The tests check the widening of F16, BF16 and F64, and dtypes
 * that open but do not convert. They also cover empty tensors, a table of malformed headers with
 * their exact error text, every truncated prefix of a file, opening from disk, and WeightLookup's
 * prefixes and shape checks.
 */
#include "quillbax/tensor/safetensors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "test_util.h"

namespace quillbax::nn {
namespace {

using testing::F32File;
using testing::safetensors_bytes;

// Copies each value's host-order bytes, two per value, the same way test_util.h writes lengths and
// floats.
std::string u16_bytes(const std::vector<std::uint16_t>& v) {
  std::string s(v.size() * 2, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

TEST(SafeTensors, ReadsEveryFloatDtype) {
  // F16: 1, -2, 65504 (max), 2^-24 (smallest subnormal), inf, -0.
  std::string f16 = u16_bytes({0x3c00, 0xc000, 0x7bff, 0x0001, 0x7c00, 0x8000});
  // BF16: 1, -3.5, 1e38-ish (0x7e96), -inf.
  std::string bf16 = u16_bytes({0x3f80, 0xc060, 0x7e96, 0xff80});
  // Three doubles take 24 bytes and are copied in host byte order.
  std::string f64(3 * 8, '\0');
  const double d[3] = {0.1, -1e300, 2.5};
  std::memcpy(f64.data(), d, sizeof d);
  std::string f32 = testing::f32_bytes({1.5f, -0.25f});
  std::string data = f16 + bf16 + f64 + f32;
  // The tensors are packed back to back, each taking [previous end, own end]: a = 6 halves × 2 =
  // 12, b = 12 + 8 = 20, c = 20 + 24 = 44, e = 44 + 8 = 52.
  size_t a = f16.size(), b = a + bf16.size(), c = b + f64.size(), e = c + f32.size();
  std::string header = R"({"__metadata__":{"format":"pt"},)"
                       R"("h":{"dtype":"F16","shape":[2,3],"data_offsets":[0,)" + std::to_string(a) + "]}," +
                       R"("b":{"dtype":"BF16","shape":[4],"data_offsets":[)" + std::to_string(a) + "," +
                       std::to_string(b) + "]}," + R"("d":{"dtype":"F64","shape":[3,1],"data_offsets":[)" +
                       std::to_string(b) + "," + std::to_string(c) + "]}," +
                       R"("f":{"dtype":"F32","shape":[2],"data_offsets":[)" + std::to_string(c) + "," +
                       std::to_string(e) + "]}}";
  auto st = SafeTensors::from_bytes(safetensors_bytes(header, data));
  ASSERT_TRUE(st.ok()) << st.error();
  // names() comes back sorted rather than in header order (h, b, d, f), and __metadata__ is not
  // listed as a tensor.
  EXPECT_EQ((*st)->names(), (std::vector<std::string>{"b", "d", "f", "h"}));
  EXPECT_EQ((*st)->metadata().at("format"), "pt");

  auto h = (*st)->get("h").value();
  EXPECT_EQ(h.shape(), (std::vector<size_t>{2, 3}));
  const float hv[] = {1.0f, -2.0f, 65504.0f, 0x1p-24f, std::numeric_limits<float>::infinity(), -0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(h.data()[i], hv[i]) << i;
  // EXPECT_EQ counts -0 and +0 as equal, so the sign of the last element needs its own check.
  EXPECT_TRUE(std::signbit(h.data()[5]));

  auto bt = (*st)->get("b").value();
  EXPECT_EQ(bt.data()[0], 1.0f);
  EXPECT_EQ(bt.data()[1], -3.5f);
  // The BF16 bits are expected to become the upper 16 bits of the float with the lower 16 bits
  // zero.
  EXPECT_EQ(bt.data()[2], std::bit_cast<float>(0x7e960000u));
  EXPECT_EQ(bt.data()[3], -std::numeric_limits<float>::infinity());

  auto dt = (*st)->get("d").value();
  // F64 values are narrowed to float: 0.1 must equal 0.1f, and -1e300, beyond float range, must
  // become -infinity.
  EXPECT_EQ(dt.data()[0], 0.1f);
  EXPECT_EQ(dt.data()[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(dt.data()[2], 2.5f);

  auto ft = (*st)->get("f").value();
  EXPECT_EQ(ft.data()[0], 1.5f);
  EXPECT_EQ(ft.data()[1], -0.25f);
}

TEST(SafeTensors, EveryHalfValueWidensExactly) {
  std::vector<std::uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  // The end offset 131072 is 65536 values × 2 bytes.
  std::string header = R"({"x":{"dtype":"F16","shape":[65536],"data_offsets":[0,131072]}})";
  auto st = SafeTensors::from_bytes(safetensors_bytes(header, u16_bytes(all))).value();
  auto t = st->get("x").value();
  for (size_t i = 0; i < all.size(); ++i) {
    // Reference: the compiler's own half type.
    _Float16 hv;
    std::memcpy(&hv, &all[i], 2);
    float want = static_cast<float>(hv);
    // NaN never equals itself, so NaN patterns are only checked for being NaN; every other pattern
    // must match bit for bit, including signed zeros and subnormals.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(t.data()[i])) << i;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(t.data()[i]), std::bit_cast<std::uint32_t>(want)) << i;
    }
  }
}

// from_bytes accepts I64, and only get refuses it, since get is where values are converted to
// float32.
TEST(SafeTensors, OtherDtypesOpenButDoNotConvert) {
  std::string header = R"({"pos":{"dtype":"I64","shape":[1,2],"data_offsets":[0,16]}})";
  auto st = SafeTensors::from_bytes(safetensors_bytes(header, std::string(16, '\0')));
  ASSERT_TRUE(st.ok()) << st.error();
  auto t = (*st)->get("pos");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "tensor pos has dtype I64, which cannot be read as float32");
  EXPECT_EQ((*st)->get("nope").error(), "missing tensor nope");
}

TEST(SafeTensors, EmptyTensorsAndFileOfNoTensors) {
  // The shape [0, 4] holds no elements, so offsets [0, 0] over an empty data area are consistent.
  auto st = SafeTensors::from_bytes(safetensors_bytes(R"({"e":{"dtype":"F32","shape":[0,4],"data_offsets":[0,0]}})", ""));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ((*st)->get("e")->numel(), 0u);
  auto none = SafeTensors::from_bytes(safetensors_bytes("{}", ""));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE((*none)->names().empty());
}

// what labels a case in failure output, bytes is the whole file, and error is the exact message
// expected.
struct BadFile {
  const char* what;
  std::string bytes;
  std::string error;
};

// Unlike safetensors_bytes, this writes any length, so the tests can make the length field
// disagree with the header.
std::string with_len(std::uint64_t n, const std::string& rest) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out + rest;
}

TEST(SafeTensors, RejectsMalformedFiles) {
  const std::string d16(16, '\0');
  // Wraps one entry in braces over a default 16-byte data area.
  auto one = [&](const std::string& entry, const std::string& data = std::string(16, '\0')) {
    return safetensors_bytes("{" + entry + "}", data);
  };
  // Worked cases: "{}" after 8 length bytes gives the file size 10; ~0ull must fail without
  // wrapping; 2^32 × 2^32 overflows 64 bits; 2^62 F64 elements fit, but their 2^65 bytes do not; a
  // zero dimension makes the byte size 0, not "too large"; a [0,8] and b [4,12] share bytes 4..8.
  const BadFile cases[] = {
      {"short", "abc", "file of 3 bytes is too short for a safetensors header"},
      {"length past end", with_len(4096, "{}"), "header length 4096 exceeds the file size 10"},
      {"huge length", with_len(~0ull, "{}"), "header length 18446744073709551615 exceeds the file size 10"},
      {"not json", safetensors_bytes("{\"a\":", ""), "header is not valid JSON"},
      {"not object", safetensors_bytes("[1,2]", ""), "header is not a JSON object"},
      {"duplicate", one(R"("a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]})"),
       "header names tensor a more than once"},
      {"metadata not object", safetensors_bytes(R"({"__metadata__":[1]})", ""), "__metadata__ is not a JSON object"},
      {"metadata value", safetensors_bytes(R"({"__metadata__":{"k":1}})", ""), "__metadata__ value of k is not a string"},
      {"entry not object", one(R"("a":3)"), "tensor a: entry is not a JSON object"},
      {"no dtype", one(R"("a":{"shape":[1],"data_offsets":[0,4]})"), "tensor a: missing or invalid dtype"},
      {"unknown dtype", one(R"("a":{"dtype":"F128","shape":[1],"data_offsets":[0,16]})"), "tensor a: unknown dtype F128"},
      {"no shape", one(R"("a":{"dtype":"F32","data_offsets":[0,4]})"), "tensor a: missing or invalid shape"},
      {"negative dim", one(R"("a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"),
       "tensor a: shape is not a list of non-negative integers"},
      {"float dim", one(R"("a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"),
       "tensor a: shape is not a list of non-negative integers"},
      {"offsets arity", one(R"("a":{"dtype":"F32","shape":[1],"data_offsets":[0]})"),
       "tensor a: missing or invalid data_offsets"},
      {"offsets negative", one(R"("a":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]})"),
       "tensor a: data_offsets are not non-negative integers"},
      {"begin after end", one(R"("a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]})"),
       "tensor a: data_offsets begin 8 is after end 4"},
      {"past data", one(R"("a":{"dtype":"F32","shape":[8],"data_offsets":[0,32]})"),
       "tensor a: data_offsets end 32 is beyond the data area of 16 bytes"},
      {"size mismatch", one(R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]})"),
       "tensor a: shape [2] of F32 needs 8 bytes, data_offsets give 4"},
      {"product overflow", one(R"("a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]})"),
       "tensor a: shape [4294967296, 4294967296] is too large"},
      {"byte size overflow", one(R"("a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]})"),
       "tensor a: shape [4611686018427387904] is too large"},
      {"wrapping product", one(R"("a":{"dtype":"U8","shape":[4294967296,4294967296,0],"data_offsets":[0,1]})"),
       "tensor a: shape [4294967296, 4294967296, 0] of U8 needs 0 bytes, data_offsets give 1"},
      {"overlap", one(R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]})"),
       "tensors a and b overlap in the data area"},
  };
  for (const auto& c : cases) {
    auto r = SafeTensors::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Every prefix of a valid file fails to open cleanly (never reads past the
// end); run under the address sanitizer this is the out-of-bounds check.
TEST(SafeTensors, TruncatedFilesFailCleanly) {
  // The data area is 16 bytes for a plus 12 for b, after the header.
  std::string full = F32File().add("a", {2, 2}, {1, 2, 3, 4}).add("b", {3}, {5, 6, 7}).bytes();
  ASSERT_TRUE(SafeTensors::from_bytes(full).ok());
  // n starts at 0, so the empty input and prefixes shorter than the length field are included,
  // along with cuts inside the header and the data.
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = SafeTensors::from_bytes(std::string_view(full).substr(0, n));
    EXPECT_FALSE(r.ok()) << n;
  }
}

TEST(SafeTensors, OpenMapsAFile) {
  // The process id keeps concurrent test runs from sharing one temporary file.
  const std::string path = ::testing::TempDir() + "/quillbax_st_" + std::to_string(getpid()) + ".safetensors";
  {
    // The inner scope closes the stream, so the bytes are flushed before open reads the file.
    std::ofstream out(path, std::ios::binary);
    out << F32File().add("w", {2}, {3, 4}).bytes();
  }
  auto st = SafeTensors::open(path);
  ASSERT_TRUE(st.ok()) << st.error();
  auto t = (*st)->get("w").value();
  EXPECT_EQ(t.data()[0], 3.0f);
  EXPECT_EQ(t.data()[1], 4.0f);
  std::remove(path.c_str());

  auto missing = SafeTensors::open("/nonexistent/model.safetensors");
  ASSERT_FALSE(missing.ok());
  // The message ends with the system's text for the failed open.
  EXPECT_EQ(missing.error(), "cannot open /nonexistent/model.safetensors: No such file or directory");
  auto dir = SafeTensors::open(::testing::TempDir());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), std::filesystem::path(::testing::TempDir()).string() + " is not a regular file");
}

TEST(WeightLookup, PrefixesAndErrors) {
  auto st = SafeTensors::from_bytes(
                F32File().add("bert.pooler.dense.weight", {2, 3}, {1, 2, 3, 4, 5, 6}).add("top", {1}, {9}).bytes())
                .value();
  WeightLookup root(st);
  // Each pp appends a name and a dot, so three calls give "bert.pooler.dense.".
  WeightLookup dense = root.pp("bert").pp("pooler").pp("dense");
  EXPECT_EQ(dense.prefix(), "bert.pooler.dense.");
  EXPECT_TRUE(dense.contains("weight"));
  EXPECT_FALSE(dense.contains("bias"));
  EXPECT_TRUE(root.contains("top"));

  auto ok = dense.get("weight", {2, 3});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->data()[5], 6.0f);

  struct Case {
    std::string name;
    std::vector<size_t> shape;
    std::string error;
  };
  // Shapes must match exactly, not just in element count: {6} holds the same 6 elements as {2, 3}
  // and still fails.
  const Case cases[] = {
      {"bias", {2}, "missing tensor bert.pooler.dense.bias"},
      {"weight", {3, 2}, "shape mismatch for bert.pooler.dense.weight: expected [3, 2], got [2, 3]"},
      {"weight", {6}, "shape mismatch for bert.pooler.dense.weight: expected [6], got [2, 3]"},
  };
  for (const auto& c : cases) {
    auto r = dense.get(c.name, c.shape);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quillbax::nn
