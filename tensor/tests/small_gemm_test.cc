// The few-row product against packed weights: every shape the blocking can
// meet (rows in blocks of eight and every remainder, a partial last panel, column
// ranges starting at later panels, odd k), with float and half weights,
// against the same sums in double.
#include "../src/small_gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quillbax::nn::small_gemm {
namespace {

std::vector<float> randoms(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

// Values that are exactly halves: multiples of 2^-10 in [-2, 2].
std::vector<float> half_values(size_t n, unsigned seed) {
  std::vector<float> v = randoms(n, seed);
  for (float& x : v) x = std::round(x * 2048.0f) / 1024.0f;
  return v;
}

TEST(SmallGemm, MatchesDoubleProducts) {
  if (!available()) GTEST_SKIP() << "no AVX-512 on this CPU";
  struct Shape {
    size_t m, n, k, n0, n1;
  };
  const Shape shapes[] = {{1, 1, 1, 0, 1},         {1, 48, 16, 0, 48},      {2, 5, 17, 0, 5},
                          {3, 47, 15, 0, 47},      {7, 49, 384, 0, 49},     {8, 100, 33, 48, 100},
                          {9, 96, 100, 0, 48},     {13, 144, 1536, 48, 144}, {24, 130, 384, 96, 130},
                          {4, 50, 20, 0, 50},      {6, 48, 40, 0, 48},      {12, 60, 64, 48, 60},
                          {14, 97, 31, 0, 97},     {16, 1152, 384, 0, 1152}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k << " columns " << s.n0 << ".."
                                    << s.n1);
    const size_t lda = s.k + 3, ldc = s.n + 2;  // strides wider than the widths
    const std::vector<float> a = randoms(s.m * lda, 1);
    const std::vector<float> w = half_values(s.n * s.k, 2);
    const Packed p32 = Packed::of(w.data(), s.n, s.k, false), p16 = Packed::of(w.data(), s.n, s.k);
    ASSERT_FALSE(p32.halves());
    ASSERT_TRUE(p16.halves());

    std::vector<float> c32(s.m * ldc, 7.0f), c16(s.m * ldc, 7.0f);
    p32.gemm(s.m, a.data(), lda, c32.data(), ldc, s.n0, s.n1);
    p16.gemm(s.m, a.data(), lda, c16.data(), ldc, s.n0, s.n1);
    for (size_t i = 0; i < s.m; ++i) {
      for (size_t j = 0; j < ldc; ++j) {
        if (j < s.n0 || j >= s.n1) {  // outside the columns asked for: untouched
          ASSERT_EQ(c32[i * ldc + j], 7.0f) << i << ", " << j;
          ASSERT_EQ(c16[i * ldc + j], 7.0f) << i << ", " << j;
          continue;
        }
        double want = 0, size = 0;
        for (size_t p = 0; p < s.k; ++p) {
          want += double(a[i * lda + p]) * w[j * s.k + p];
          size += std::abs(double(a[i * lda + p]) * w[j * s.k + p]);
        }
        // Float rounding of a sum of k products: well below 1e-6 of the sum of
        // their magnitudes (a wrong index is off by a whole term).
        ASSERT_NEAR(c32[i * ldc + j], want, 1e-6 * size) << i << ", " << j;
        // Widening a half is exact: the same products, the same sums.
        ASSERT_EQ(c16[i * ldc + j], c32[i * ldc + j]) << i << ", " << j;
      }
    }
  }
}

TEST(SmallGemm, HalvesOnlyWhenExact) {
  if (!available()) GTEST_SKIP() << "no AVX-512 on this CPU";
  std::vector<float> exact = half_values(37, 3);
  exact[5] = -0.0f;
  exact[6] = 65504.0f;  // largest half
  const Packed p = Packed::of(exact.data(), 1, exact.size());
  ASSERT_TRUE(p.halves());
  // The packed halves give back the exact values: a product with a one-hot
  // row of A picks each weight.
  for (size_t i = 0; i < exact.size(); ++i) {
    std::vector<float> a(exact.size(), 0.0f);
    a[i] = 1.0f;
    float c = 0;
    p.gemm(1, a.data(), a.size(), &c, 1, 0, 1);
    EXPECT_EQ(c, exact[i] == 0.0f ? 0.0f : exact[i]) << i;
  }

  const float inexact[] = {0.1f, 1e-9f, 70000.0f, 1.0f + 1.0f / 4096};
  for (float x : inexact) {
    std::vector<float> v = exact;
    v[36] = x;  // in the partial last step of 16
    EXPECT_FALSE(Packed::of(v.data(), 1, v.size()).halves()) << x;
  }
}

}  // namespace
}  // namespace quillbax::nn::small_gemm
