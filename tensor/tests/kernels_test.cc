// The vectorised activation and softmax kernels against scalar references.
#include "../src/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillbax::nn::kernels {
namespace {

TEST(Kernels, ActivationsMatchReferences) {
  struct Case {
    Act act;
    float (*ref)(float);
    float tol;
  };
  const Case cases[] = {
      {Act::Gelu, gelu_exact_ref, 2e-6f},
      {Act::GeluTanh, gelu_tanh_ref, 2e-6f},
      {Act::Relu, [](float v) { return v > 0 ? v : 0.0f; }, 0.0f},
  };
  std::vector<float> xs;
  // Roughly 3,470 points over [-30, 30], reaching the tails where GELU tends to 0 and to x.
  for (float v = -30.0f; v <= 30.0f; v += 0.0173f) xs.push_back(v);
  for (const auto& c : cases) {
    std::vector<float> y = xs;
    apply_act(y.data(), y.size(), c.act);
    for (size_t i = 0; i < xs.size(); ++i) {
      const float want = c.ref(xs[i]);
      // Each case's absolute tolerance plus a relative term of 2e-7 times |want|, so large outputs
      // are judged relative to their size.
      ASSERT_NEAR(y[i], want, c.tol + 2e-7f * std::abs(want)) << "x=" << xs[i];
    }
  }
}

TEST(Kernels, ActivationsKeepNaN) {
  for (Act a : {Act::Gelu, Act::GeluTanh, Act::Relu}) {
    float v[3] = {std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
    apply_act(v, 3, a);
    EXPECT_TRUE(std::isnan(v[0])) << static_cast<int>(a);
  }
}

TEST(Kernels, SoftmaxMatchesReference) {
  // Large values, one near -1e30 whose exponential underflows to 0, and a near tie at 80 and 79.5
  // test the kernel's stability.
  std::vector<float> x = {3.0f, -100.0f, 0.5f, 80.0f, 79.5f, -1e30f, 0.0f};
  std::vector<double> ref(x.size());
  double mx = -1e300, sum = 0;
  for (float v : x) mx = std::max(mx, static_cast<double>(v));
  // The reference subtracts the maximum and works in double, so its own rounding stays far below
  // the 1e-7 tolerance.
  for (size_t i = 0; i < x.size(); ++i) sum += ref[i] = std::exp(x[i] - mx);
  softmax_row(x.data(), x.size());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], ref[i] / sum, 1e-7) << i;
}

TEST(Kernels, LayerNormAndGemm) {
  std::vector<float> x = {1, 2, 3, 4, -1, -1, -1, -1};
  std::vector<float> y = {0, 0, 0, 1, 0, 0, 0, 0}, bias = {0, 0, 0, -1}, g = {1, 1, 1, 2}, b = {0, 0, 0, 0.5f};
  // Reference: the same computation in double.
  std::vector<double> want(8);
  for (int r = 0; r < 2; ++r) {
    double v[4], mean = 0, var = 0;
    // Each row is normalised as x + y + bias, and the kernel writes the result back into x.
    for (int i = 0; i < 4; ++i) mean += v[i] = double(x[r * 4 + i]) + y[r * 4 + i] + bias[i];
    mean /= 4;
    for (int i = 0; i < 4; ++i) var += (v[i] - mean) * (v[i] - mean);
    // The variance divides by the width (4), not by width - 1, and eps goes inside the square
    // root.
    const double inv = 1.0 / std::sqrt(var / 4 + 1e-5);
    for (int i = 0; i < 4; ++i) want[r * 4 + i] = (v[i] - mean) * inv * g[i] + b[i];
  }
  add_layer_norm(x.data(), y.data(), bias.data(), g.data(), b.data(), 2, 4, 1e-5f);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[i], want[i], 1e-5) << i;

  // C = A B^T with strides larger than the widths.
  const float a[] = {1, 2, 9, 3, 4, 9};   // 2 x 2, lda 3
  const float bt[] = {1, 0, 0, 1, 1, 1};  // 3 x 2, ldb 2
  float c[2 * 4] = {};
  // Row 0 of A is [1, 2]: against the B rows [1, 0], [0, 1], [1, 1] it gives [1, 2, 3]. Row 1 is
  // [3, 4] and gives [3, 4, 7]. Column 3 of each C row lies past n = 3 under ldc 4 and must stay
  // 0.
  gemm(2, 3, 2, 1.0f, a, 3, bt, 2, true, 0.0f, c, 4);
  const float wc[] = {1, 2, 3, 0, 3, 4, 7, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c[i], wc[i]) << i;
}

}  // namespace
}  // namespace quillbax::nn::kernels
