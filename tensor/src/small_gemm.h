// Matrix products of a few rows against a weight matrix.
//
// With a handful of tokens, a product C = A · Wᵀ is limited by reading W from
// memory, not by arithmetic: each weight is used once per row of A. The
// general GEMM libraries pack W into panels on every call and run their
// small-row paths well below the rate at which memory delivers W. Here W is
// packed once, at load, into panels of kPanel of its rows laid out k-major
// (panel[k][c] = W[p * kPanel + c][k]), which the kernel streams front to
// back, each weight multiplied with every row of A while it is in registers.
//
// Weights whose every value is exactly a half-precision float (checkpoints
// stored as F16, the usual form of published models) are packed as halves
// and widened in the kernel: half the bytes to read, the same products,
// since widening a half to a float is exact.
//
// The kernel uses AVX-512; available() says whether this CPU has it. Callers
// fall back to the general GEMM otherwise (Packed::of is then empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillbax::nn::small_gemm {

// Rows of W per panel: columns of C computed together.
constexpr size_t kPanel = 48;

bool available();

class Packed {
 public:
  // W (n x k, row-major, row stride k) packed for the kernel: as halves when
  // `halves_if_exact` and every value converts to half precision and back
  // unchanged, else as floats. Empty when the CPU lacks the kernel or the
  // memory for the panels cannot be had (callers then use the general GEMM).
  static Packed of(const float* w, size_t n, size_t k, bool halves_if_exact = true);

  bool empty() const { return data_ == nullptr; }
  bool halves() const { return halves_; }
  size_t n() const { return n_; }
  size_t k() const { return k_; }
  // Rows of A up to which the kernel beats the general GEMM on this machine
  // (bench/tensor: tensor_gemm_compare): with float weights until the
  // product stops being bound by reading them, with halves (half the bytes)
  // further.
  size_t max_rows() const { return halves() ? 128 : 24; }

  // Columns [n0, n1) of C (m x n, stride ldc) = A (m x k, stride lda) · Wᵀ.
  // REQUIRES: !empty(), n0 a multiple of kPanel, n0 <= n1 <= n().
  void gemm(size_t m, const float* a, size_t lda, float* c, size_t ldc, size_t n0, size_t n1) const;

 private:
  struct Free {
    void operator()(void* p) const noexcept;
  };
  size_t n_ = 0, k_ = 0;
  bool halves_ = false;
  // The panels, floats or halves, in a block aligned to the cache line (the
  // kernel's loads are then never split across two lines).
  std::unique_ptr<void, Free> data_;
};

}  // namespace quillbax::nn::small_gemm
