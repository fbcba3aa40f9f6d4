// Elementwise and row kernels of the forward pass, and the matrix product.
//
// Every kernel has one portable loop, written so the compiler vectorises it,
// compiled for AVX-512, AVX2 and baseline x86-64 and picked at load time.
// exp/erf/tanh are our own polynomial forms (float accuracy: exp ~2 ulp,
// erf within 1.5e-7 absolute) because the C library's are scalar calls.
#pragma once

#include <cstddef>

namespace quillbax::nn::kernels {

// C (m x n, row stride ldc) = alpha * A (m x k, stride lda) * op(B) + beta * C,
// op(B) = B^T with B n x k (stride ldb) when b_transposed, else B k x n.
// Runs on the threads the calling thread's current compute scope allows.
void gemm(size_t m, size_t n, size_t k, float alpha, const float* a, size_t lda, const float* b, size_t ldb,
          bool b_transposed, float beta, float* c, size_t ldc);

// The row kernels run on the calling thread: the forward pass spreads its
// rows over threads itself (row groups, or a team's row chunks).
//
// x[i] = act(x[i] + bias[i % n]) over rows x n; act is 0 none, 1 exact GELU,
// 2 tanh GELU, 3 ReLU.
enum class Act { None = 0, Gelu = 1, GeluTanh = 2, Relu = 3 };
void bias_act(float* x, const float* bias, size_t rows, size_t n, Act act);

// x = LayerNorm(x + y + bias) * gamma + beta, row by row (rows x n); y and
// bias may be null.
void add_layer_norm(float* x, const float* y, const float* bias, const float* gamma, const float* beta, size_t rows,
                    size_t n, float eps);

// In-place softmax of one row of n values.
void softmax_row(float* x, size_t n);

// Scalar reference forms, for tests of the vectorised ones.
float gelu_exact_ref(float x);
float gelu_tanh_ref(float x);
void apply_act(float* x, size_t n, Act act);  // the vectorised form on a plain array

}  // namespace quillbax::nn::kernels
