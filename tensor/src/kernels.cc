#include "kernels.h"

#include <oneapi/dnnl/dnnl.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#define QB_MULTIVERSION __attribute__((target_clones("avx512f", "avx2", "default")))

namespace quillbax::nn::kernels {
namespace {

// e^x for float, vectorisable: 2^n * p(r) with n = round(x / ln 2) and the
// Cephes polynomial on r in [-ln2/2, ln2/2]. Inputs below -87.3 give the
// smallest normal float's order of magnitude instead of 0, which is harmless
// where it is used (added to sums of at least 1, or multiplied by small
// coefficients). NaN propagates.
inline float fast_exp(float x) {
  // Written without branches or library calls so that loops over it
  // vectorise: the comparisons are selects and n is rounded to nearest by
  // the 1.5 * 2^23 trick. A NaN input is clamped here and restored below.
  float xc = x > -87.3f ? x : -87.3f;
  xc = xc < 88.3f ? xc : 88.3f;
  float n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  float r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  std::int32_t e = static_cast<std::int32_t>(n) + 127;
  std::uint32_t bits = static_cast<std::uint32_t>(e) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  float out = p * scale;
  return x != x ? x : out;
}

// Sums and maxima with 16 partial results, so the loops vectorise without
// letting the compiler reorder float arithmetic elsewhere.
constexpr size_t kLanes = 16;

inline float sum_of(const float* x, size_t n) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] += x[i + j];
  float s = 0.0f;
  for (; i < n; ++i) s += x[i];
  for (size_t j = 0; j < kLanes; ++j) s += acc[j];
  return s;
}

inline float sum_sq_dev(const float* x, size_t n, float mean) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      float d = x[i + j] - mean;
      acc[j] += d * d;
    }
  float s = 0.0f;
  for (; i < n; ++i) s += (x[i] - mean) * (x[i] - mean);
  for (size_t j = 0; j < kLanes; ++j) s += acc[j];
  return s;
}

inline float max_of(const float* x, size_t n) {
  float acc[kLanes];
  for (size_t j = 0; j < kLanes; ++j) acc[j] = x[0];
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] = x[i + j] > acc[j] ? x[i + j] : acc[j];
  float m = x[0];
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  for (size_t j = 0; j < kLanes; ++j) m = acc[j] > m ? acc[j] : m;
  return m;
}

// erf with absolute error below 1.5e-7 (Abramowitz & Stegun 7.1.26).
inline float fast_erf(float x) {
  float ax = x < 0 ? -x : x;
  float t = 1.0f / (1.0f + 0.3275911f * ax);
  float y = 1.061405429f;
  y = y * t - 1.453152027f;
  y = y * t + 1.421413741f;
  y = y * t - 0.284496736f;
  y = y * t + 0.254829592f;
  y = 1.0f - y * t * fast_exp(-ax * ax);
  return x < 0 ? -y : y;
}

inline float fast_tanh(float x) {
  // 1 - 2 / (e^2x + 1): exact limits at both ends, no overflow.
  float e = fast_exp(2.0f * x);
  return 1.0f - 2.0f / (e + 1.0f);
}

inline float gelu_exact(float x) { return 0.5f * x * (1.0f + fast_erf(x * 0.70710678118654752f)); }

inline float gelu_tanh(float x) {
  return 0.5f * x * (1.0f + fast_tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
}

QB_MULTIVERSION void bias_act_rows(float* x, const float* bias, size_t rows, size_t n, int act) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    switch (act) {
      case 0:
        for (size_t i = 0; i < n; ++i) row[i] += bias[i];
        break;
      case 1:
        for (size_t i = 0; i < n; ++i) row[i] = gelu_exact(row[i] + bias[i]);
        break;
      case 2:
        for (size_t i = 0; i < n; ++i) row[i] = gelu_tanh(row[i] + bias[i]);
        break;
      default:
        for (size_t i = 0; i < n; ++i) {
          float v = row[i] + bias[i];
          row[i] = v > 0.0f ? v : (v != v ? v : 0.0f);
        }
        break;
    }
  }
}

QB_MULTIVERSION void apply_act_plain(float* x, size_t n, int act) {
  switch (act) {
    case 0:
      break;
    case 1:
      for (size_t i = 0; i < n; ++i) x[i] = gelu_exact(x[i]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) x[i] = gelu_tanh(x[i]);
      break;
    default:
      for (size_t i = 0; i < n; ++i) x[i] = x[i] > 0.0f ? x[i] : (x[i] != x[i] ? x[i] : 0.0f);
      break;
  }
}

QB_MULTIVERSION void add_ln_row(float* x, const float* y, const float* bias, const float* gamma, const float* beta,
                                size_t n, float eps) {
  if (y != nullptr && bias != nullptr) {
    for (size_t i = 0; i < n; ++i) x[i] += y[i] + bias[i];
  } else if (y != nullptr) {
    for (size_t i = 0; i < n; ++i) x[i] += y[i];
  }
  const float mean = sum_of(x, n) / static_cast<float>(n);
  const float sq = sum_sq_dev(x, n, mean);
  const float inv = 1.0f / std::sqrt(sq / static_cast<float>(n) + eps);
  for (size_t i = 0; i < n; ++i) x[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

QB_MULTIVERSION void softmax_impl(float* x, size_t n) {
  const float mx = max_of(x, n);
  for (size_t i = 0; i < n; ++i) x[i] = fast_exp(x[i] - mx);
  const float inv = 1.0f / sum_of(x, n);
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

}  // namespace

void gemm(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b, size_t ldb,
          bool b_transposed, float beta, float* c, size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
    return;
  }
  dnnl_status_t st = dnnl_sgemm('N', b_transposed ? 'T' : 'N', static_cast<dnnl_dim_t>(m),
                                static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), alpha, a,
                                static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), beta, c,
                                static_cast<dnnl_dim_t>(ldc));
  if (st != dnnl_success) {
    // Only reachable through an internal shape bug: the arguments are built
    // by this library, never from input.
    std::fprintf(stderr, "quillbax tensor: dnnl_sgemm failed with status %d\n", static_cast<int>(st));
    std::abort();
  }
}

void bias_act(float* x, const float* bias, size_t rows, size_t n, Act act) {
  bias_act_rows(x, bias, rows, n, static_cast<int>(act));
}

void add_layer_norm(float* x, const float* y, const float* bias, const float* gamma, const float* beta, size_t rows,
                    size_t n, float eps) {
  for (size_t r = 0; r < rows; ++r) add_ln_row(x + r * n, y == nullptr ? nullptr : y + r * n, bias, gamma, beta, n, eps);
}

void softmax_row(float* x, size_t n) {
  if (n > 0) softmax_impl(x, n);
}

void apply_act(float* x, size_t n, Act act) { apply_act_plain(x, n, static_cast<int>(act)); }

float gelu_exact_ref(float x) {
  return static_cast<float>(0.5 * x * (1.0 + std::erf(static_cast<double>(x) / std::sqrt(2.0))));
}

float gelu_tanh_ref(float x) {
  double d = x;
  return static_cast<float>(0.5 * d * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (d + 0.044715 * d * d * d))));
}

}  // namespace quillbax::nn::kernels
