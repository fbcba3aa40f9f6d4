// Times the matrix products of one gte-small encoder layer (H 384, I 1536)
// with oneDNN (dnnl_sgemm), OpenBLAS (cblas_sgemm) and Eigen, at the token
// counts of batch x length 1x16, 8x64 and 32x128, all on 2 threads,
// row-major C = A B^T as the forward pass computes it. Prints GFLOP/s.
//
// Then the products of a whole 12-layer pass at the token counts of one short
// and one medium text, each layer with its own weights as in a real pass (85 MB
// of F32, which no cache holds, so they stream from memory), on one thread:
// GFLOP/s and GB/s of weights read, against one thread's plain read of the same
// bytes measured in the same run. At a few tokens the pass is bound by reading
// the weights, not by arithmetic.
//
//   tensor_gemm_compare [threads]
#include <cblas.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "../../tensor/src/small_gemm.h"
#include <random>
#include <vector>

extern "C" void openblas_set_num_threads(int);

namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct Shape {
  int n, k;
};
// One layer: fused QKV, attention output, intermediate, output.
constexpr Shape kLayer[] = {{1152, 384}, {384, 384}, {1536, 384}, {384, 1536}};

double seconds_of(const std::function<void()>& f, double min_time = 0.3) {
  f();  // warm-up
  int reps = 0;
  auto t0 = std::chrono::steady_clock::now();
  double best = 1e30;
  for (;;) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(b - a).count());
    ++reps;
    if (reps >= 3 && std::chrono::duration<double>(b - t0).count() > min_time) break;
  }
  return best;  // best of several runs: the machine is shared and noisy
}

// One pass of a 12-layer encoder's weight products at m tokens, each layer
// with its own weights. Returns {GFLOP/s, GB/s of weights}.
struct Streamed {
  double gflops, gbytes;
};

Streamed streamed_pass(int m, const std::vector<std::vector<float>>& w) {
  std::vector<float> a(static_cast<size_t>(m) * 1536, 0.5f), c(static_cast<size_t>(m) * 1536);
  double flops = 0, bytes = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const Shape s = kLayer[i % 4];
    flops += 2.0 * m * s.n * s.k;
    bytes += 4.0 * s.n * s.k;
  }
  const double t = seconds_of([&] {
    for (size_t i = 0; i < w.size(); ++i) {
      const Shape s = kLayer[i % 4];
      dnnl_sgemm('N', 'T', m, s.n, s.k, 1.0f, a.data(), s.k, w[i].data(), s.k, 0.0f, c.data(), s.n);
    }
  });
  return {flops / t * 1e-9, bytes / t * 1e-9};
}

// One thread reading every weight once: the floor of a pass bound by memory.
double read_gbytes(const std::vector<std::vector<float>>& w) {
  constexpr size_t kLanes = 16;
  volatile float sink = 0;
  double bytes = 0;
  for (const auto& v : w) bytes += 4.0 * static_cast<double>(v.size());
  const double t = seconds_of([&] {
    float acc[kLanes] = {};
    for (const auto& v : w)
      for (size_t i = 0; i + kLanes <= v.size(); i += kLanes)
        for (size_t j = 0; j < kLanes; ++j) acc[j] += v[i + j];
    for (float x : acc) sink = sink + x;
  });
  return bytes / t * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  std::printf("OPENBLAS_CORETYPE=%s\n", core ? core : "(unset)");
  // One thread is what each row group of the forward pass uses; all threads
  // is what one library call on the whole batch would use.
  for (int threads : {1, max_threads}) {
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  Eigen::setNbThreads(threads);
  std::printf("-- %d thread(s)\n", threads);
  std::printf("%-8s %10s %10s %10s   (GFLOP/s over one layer's four products, best of runs)\n", "tokens",
              "oneDNN", "OpenBLAS", "Eigen");
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int m : {16, 512, 4096}) {
    std::vector<std::vector<float>> a, b, c;
    double flops = 0;
    for (auto s : kLayer) {
      a.emplace_back(static_cast<size_t>(m) * s.k);
      b.emplace_back(static_cast<size_t>(s.n) * s.k);
      c.emplace_back(static_cast<size_t>(m) * s.n);
      for (auto& v : a.back()) v = u(rng);
      for (auto& v : b.back()) v = u(rng);
      flops += 2.0 * m * s.n * s.k;
    }
    double t_dnnl = seconds_of([&] {
      for (size_t i = 0; i < 4; ++i)
        dnnl_sgemm('N', 'T', m, kLayer[i].n, kLayer[i].k, 1.0f, a[i].data(), kLayer[i].k, b[i].data(), kLayer[i].k,
                   0.0f, c[i].data(), kLayer[i].n);
    });
    double t_blas = seconds_of([&] {
      for (size_t i = 0; i < 4; ++i)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, kLayer[i].n, kLayer[i].k, 1.0f, a[i].data(),
                    kLayer[i].k, b[i].data(), kLayer[i].k, 0.0f, c[i].data(), kLayer[i].n);
    });
    double t_eigen = seconds_of([&] {
      for (size_t i = 0; i < 4; ++i) {
        Eigen::Map<const RowMat> A(a[i].data(), m, kLayer[i].k);
        Eigen::Map<const RowMat> B(b[i].data(), kLayer[i].n, kLayer[i].k);
        Eigen::Map<RowMat> C(c[i].data(), m, kLayer[i].n);
        C.noalias() = A * B.transpose();
      }
    });
    std::printf("%-8d %10.1f %10.1f %10.1f\n", m, flops / t_dnnl * 1e-9, flops / t_blas * 1e-9,
                flops / t_eigen * 1e-9);
  }
  }
  // The large square product the forward benchmark uses as the attainable rate.
  const int n = 2048;
  std::vector<float> a(size_t(n) * n, 0.5f), b(size_t(n) * n, 0.25f), c(size_t(n) * n);
  double t = seconds_of([&] {
    dnnl_sgemm('N', 'T', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  });
  double t2 = seconds_of([&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  });
  std::printf("2048^3   %10.1f %10.1f\n", 2.0 * n * n * n / t * 1e-9, 2.0 * n * n * n / t2 * 1e-9);

  omp_set_num_threads(1);
  std::vector<std::vector<float>> w;
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1, 1);
  for (int layer = 0; layer < 12; ++layer)
    for (auto s : kLayer) {
      w.emplace_back(static_cast<size_t>(s.n) * s.k);
      for (auto& v : w.back()) v = u(rng);
    }
  const double floor = read_gbytes(w);
  std::printf("-- 12 layers, own weights per layer (streamed from memory), oneDNN, 1 thread\n");
  std::printf("%-8s %10s %10s %14s\n", "tokens", "GFLOP/s", "GB/s", "x read time");
  for (int m : {12, 80}) {
    const Streamed r = streamed_pass(m, w);
    std::printf("%-8d %10.1f %10.1f %14.2f\n", m, r.gflops, r.gbytes, floor / r.gbytes);
  }
  std::printf("plain read of the same weights: %.1f GB/s\n", floor);

  // The few-row kernels of the forward pass on the same streamed products,
  // with float weights and with the same weights as halves, against oneDNN:
  // where they stop paying is where the forward pass switches.
  using quillbax::nn::small_gemm::Packed;
  if (!quillbax::nn::small_gemm::available()) return 0;
  std::vector<Packed> p32, p16;
  for (size_t i = 0; i < w.size(); ++i) {
    const Shape s = kLayer[i % 4];
    for (auto& x : w[i]) x = static_cast<float>(static_cast<_Float16>(x));  // exactly halves
    p32.push_back(Packed::of(w[i].data(), s.n, s.k, false));
    p16.push_back(Packed::of(w[i].data(), s.n, s.k));
  }
  std::printf("-- the same, few-row kernel over packed weights, 1 thread: ms per pass (x plain read time of the F32 weights)\n");
  std::printf("%-8s %16s %16s %16s\n", "tokens", "oneDNN", "packed F32", "packed F16");
  for (int m : {1, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128}) {
    std::vector<float> in(static_cast<size_t>(m) * 1536, 0.5f), out(static_cast<size_t>(m) * 1536);
    double bytes = 0;
    for (size_t i = 0; i < w.size(); ++i) bytes += 4.0 * kLayer[i % 4].n * kLayer[i % 4].k;
    const double read_ms = bytes / floor * 1e-6;
    const double t_dnnl = seconds_of([&] {
      for (size_t i = 0; i < w.size(); ++i) {
        const Shape s = kLayer[i % 4];
        dnnl_sgemm('N', 'T', m, s.n, s.k, 1.0f, in.data(), s.k, w[i].data(), s.k, 0.0f, out.data(), s.n);
      }
    });
    auto packed = [&](const std::vector<Packed>& p) {
      return seconds_of([&] {
        for (size_t i = 0; i < p.size(); ++i) {
          const Shape s = kLayer[i % 4];
          p[i].gemm(static_cast<size_t>(m), in.data(), s.k, out.data(), s.n, 0, s.n);
        }
      });
    };
    const double t_f32 = packed(p32), t_f16 = packed(p16);
    std::printf("%-8d %9.2f (%4.2f) %9.2f (%4.2f) %9.2f (%4.2f)\n", m, t_dnnl * 1e3, t_dnnl * 1e3 / read_ms,
                t_f32 * 1e3, t_f32 * 1e3 / read_ms, t_f16 * 1e3, t_f16 * 1e3 / read_ms);
  }
  return 0;
}
