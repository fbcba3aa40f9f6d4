#include "small_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

// Vector arguments of the AVX-512 helpers below never cross into code built
// without AVX-512 (they are inlined into one another), so the ABI note GCC
// gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's intrinsic headers build some results from a deliberately
// undefined vector (_mm512_undefined_ps), which its own flow analysis then
// reports as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillbax::nn::small_gemm {
namespace {

#define QB_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))

// The first min(n, 16) of a vector's 16 lanes.
inline __mmask16 lanes(size_t n) { return n >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << n) - 1); }

// 16 packed weights widened to floats.
QB_AVX512 inline __m512 load16(const float* w) { return _mm512_loadu_ps(w); }
QB_AVX512 inline __m512 load16(const std::uint16_t* w) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}

// How far ahead of the kernel, in steps of k, the panel is fetched: at eight
// rows a step takes a dozen cycles, so this asks for weights some 300 ns
// before they are used, beyond a memory access's latency (profiles at 32
// steps showed half the kernel's time waiting on the weight loads).
constexpr size_t kPrefetchSteps = 96;

// MR rows of A against one panel (kPanel = 48 columns of C, three vectors),
// storing the first `cols` columns.
template <int MR, typename W>
QB_AVX512 void panel_rows(size_t k, const float* a, size_t lda, const W* panel, float* c, size_t ldc, size_t cols) {
  static_assert(kPanel == 48);
  __m512 acc[MR][3];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < 3; ++j) acc[i][j] = _mm512_setzero_ps();
  for (size_t kk = 0; kk < k; ++kk) {
    const W* pk = panel + kk * kPanel;
    // The panel is one sequential stream; asking for it well ahead keeps
    // more of it in flight than the hardware prefetcher does on its own.
    // (The address may lie past the panels: a prefetch never faults. It is
    // formed as an integer, since a pointer past the buffer would not be valid.)
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(pk) + kPrefetchSteps * kPanel * sizeof(W);
    for (size_t b = 0; b < kPanel * sizeof(W); b += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + b), _MM_HINT_T0);
    const __m512 w0 = load16(pk), w1 = load16(pk + 16), w2 = load16(pk + 32);
    for (int i = 0; i < MR; ++i) {
      const __m512 b = _mm512_set1_ps(a[i * lda + kk]);
      acc[i][0] = _mm512_fmadd_ps(b, w0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(b, w1, acc[i][1]);
      acc[i][2] = _mm512_fmadd_ps(b, w2, acc[i][2]);
    }
  }
  for (int j = 0; j < 3; ++j) {
    const size_t first = static_cast<size_t>(j) * 16;
    if (cols <= first) break;
    const __mmask16 mask = lanes(cols - first);
    for (int i = 0; i < MR; ++i) _mm512_mask_storeu_ps(c + i * ldc + first, mask, acc[i][j]);
  }
}

constexpr int kRowBlock = 8;

template <typename W>
QB_AVX512 void panels_avx512(size_t m, size_t k, const float* a, size_t lda, const W* packed, float* c, size_t ldc,
                             size_t n0, size_t n1) {
  for (size_t p0 = n0; p0 < n1; p0 += kPanel) {
    const W* panel = packed + p0 * k;  // panel p0 / kPanel starts after p0 / kPanel panels of k x kPanel
    const size_t cols = std::min(kPanel, n1 - p0);
    float* cp = c + p0;
    size_t i = 0;
    for (; i + kRowBlock <= m; i += kRowBlock) panel_rows<kRowBlock>(k, a + i * lda, lda, panel, cp + i * ldc, ldc, cols);
    const float* ai = a + i * lda;
    float* ci = cp + i * ldc;
    switch (m - i) {
      case 7: panel_rows<7>(k, ai, lda, panel, ci, ldc, cols); break;
      case 6: panel_rows<6>(k, ai, lda, panel, ci, ldc, cols); break;
      case 5: panel_rows<5>(k, ai, lda, panel, ci, ldc, cols); break;
      case 4: panel_rows<4>(k, ai, lda, panel, ci, ldc, cols); break;
      case 3: panel_rows<3>(k, ai, lda, panel, ci, ldc, cols); break;
      case 2: panel_rows<2>(k, ai, lda, panel, ci, ldc, cols); break;
      case 1: panel_rows<1>(k, ai, lda, panel, ci, ldc, cols); break;
      default: break;
    }
  }
}

// Packs W (n x k) into panels at `out`, zero-filling the rows of the last
// panel past n. Tiles of 16 steps of k: the reads are whole cache lines of W
// and the writes stay within a few kilobytes of the panel.
template <typename T>
void pack(const T* w, size_t n, size_t k, T* out) {
  constexpr size_t kTile = 16;
  const size_t panels = (n + kPanel - 1) / kPanel;
  std::fill(out, out + panels * kPanel * k, T{});
  for (size_t p = 0; p < panels; ++p) {
    T* panel = out + p * kPanel * k;
    const size_t rows = std::min(kPanel, n - p * kPanel);
    for (size_t k0 = 0; k0 < k; k0 += kTile) {
      const size_t k1 = std::min(k, k0 + kTile);
      for (size_t c = 0; c < rows; ++c) {
        const T* src = w + (p * kPanel + c) * k;
        for (size_t kk = k0; kk < k1; ++kk) panel[kk * kPanel + c] = src[kk];
      }
    }
  }
}

// Cache-line-aligned storage for the panels of an n x k matrix of T.
template <typename T>
T* allocate_panels(size_t n, size_t k) {
  const size_t bytes = (n + kPanel - 1) / kPanel * kPanel * k * sizeof(T);
  return static_cast<T*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
}

// The values as halves, or empty when one of them is not exactly a half.
QB_AVX512 std::vector<std::uint16_t> exact_halves(const float* x, size_t n) {
  std::vector<std::uint16_t> out(n);
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = lanes(n - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    const __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Bitwise comparison: -0.0 must survive too.
    const __m512i back = _mm512_castps_si512(_mm512_cvtph_ps(h));
    if (_mm512_mask_cmpeq_epi32_mask(mask, _mm512_castps_si512(v), back) != mask) return {};
    _mm256_mask_storeu_epi16(out.data() + i, mask, h);
  }
  return out;
}

}  // namespace

bool available() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return yes;
}

Packed Packed::of(const float* w, size_t n, size_t k, bool halves_if_exact) {
  Packed p;
  if (!available() || n == 0 || k == 0) return p;
  p.n_ = n;
  p.k_ = k;
  try {
    if (halves_if_exact) {
      const std::vector<std::uint16_t> h = exact_halves(w, n * k);
      if (!h.empty()) {
        auto* out = allocate_panels<std::uint16_t>(n, k);
        if (out == nullptr) return Packed();
        p.data_.reset(out);
        pack(h.data(), n, k, out);
        p.halves_ = true;
        return p;
      }
    }
  } catch (const std::bad_alloc&) {
    return Packed();  // no room for the halves' check: the general GEMM it is
  }
  auto* out = allocate_panels<float>(n, k);
  if (out == nullptr) return Packed();
  p.data_.reset(out);
  pack(w, n, k, out);
  return p;
}

void Packed::gemm(size_t m, const float* a, size_t lda, float* c, size_t ldc, size_t n0, size_t n1) const {
  assert(data_ != nullptr && n0 % kPanel == 0 && n0 <= n1 && n1 <= n_);
  if (halves_) {
    panels_avx512(m, k_, a, lda, static_cast<const std::uint16_t*>(data_.get()), c, ldc, n0, n1);
  } else {
    panels_avx512(m, k_, a, lda, static_cast<const float*>(data_.get()), c, ldc, n0, n1);
  }
}

void Packed::Free::operator()(void* p) const noexcept { std::free(p); }

}  // namespace quillbax::nn::small_gemm
