// Forward-pass benchmark on a gte-small-shaped model (12 layers, H 384,
// I 1536, 12 heads, vocab 30522, 512 positions) with random weights.
//
//   tensor_forward_bench speed            tokens/s and fraction of the
//                                         attainable FLOP rate
//   tensor_forward_bench write-f16 PATH   write the model as an F16 checkpoint
//   tensor_forward_bench rss PATH         peak RSS after loading PATH
//
// The attainable rate is measured in the same run: one 2048^3 product of the
// same library on the same threads, best of several runs.
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillbax/tensor/nn.h"

using namespace quillbax::nn;

namespace {

// The same 12 layers, hidden 384, intermediate 1536, 12 heads, vocabulary 30522 and 512 positions
// named in the header, with GELU and two token types.
BertConfig gte_small() {
  BertConfig c;
  c.vocab_size = 30522;
  c.hidden_size = 384;
  c.num_hidden_layers = 12;
  c.num_attention_heads = 12;
  c.intermediate_size = 1536;
  c.hidden_act = HiddenAct::Gelu;
  c.max_position_embeddings = 512;
  c.type_vocab_size = 2;
  c.layer_norm_eps = 1e-12;
  return c;
}

// Names and shapes in the order they are written to the checkpoint; dense weights are [out, in],
// for example intermediate.dense {1536, 384}. Used both to build the checkpoint and to count
// parameters in rss mode, about 33.2 million in all.
std::vector<std::pair<std::string, std::vector<size_t>>> tensor_list(const BertConfig& c) {
  const size_t h = c.hidden_size, im = c.intermediate_size;
  std::vector<std::pair<std::string, std::vector<size_t>>> v = {
      {"embeddings.word_embeddings.weight", {c.vocab_size, h}},
      {"embeddings.position_embeddings.weight", {c.max_position_embeddings, h}},
      {"embeddings.token_type_embeddings.weight", {c.type_vocab_size, h}},
      {"embeddings.LayerNorm.weight", {h}},
      {"embeddings.LayerNorm.bias", {h}}};
  for (size_t l = 0; l < c.num_hidden_layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* d : {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      v.push_back({p + d + ".weight", {h, h}});
      v.push_back({p + d + ".bias", {h}});
    }
    v.push_back({p + "attention.output.LayerNorm.weight", {h}});
    v.push_back({p + "attention.output.LayerNorm.bias", {h}});
    v.push_back({p + "intermediate.dense.weight", {im, h}});
    v.push_back({p + "intermediate.dense.bias", {im}});
    v.push_back({p + "output.dense.weight", {h, im}});
    v.push_back({p + "output.dense.bias", {h}});
    v.push_back({p + "output.LayerNorm.weight", {h}});
    v.push_back({p + "output.LayerNorm.bias", {h}});
  }
  return v;
}

// Rounds through the compiler's half-precision type and copies its two bytes, the F16 encoding the
// checkpoint header declares.
uint16_t to_half(float f) {
  _Float16 h = static_cast<_Float16>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

// A safetensors image of random weights (LayerNorm weights 1, biases small).
std::string checkpoint_bytes(const BertConfig& c, bool f16, size_t* params) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  *params = 0;
  const size_t es = f16 ? 2 : 4;
  for (const auto& [name, shape] : tensor_list(c)) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    *params += n;
    size_t begin = data.size();
    data.resize(begin + n * es);
    // LayerNorm weights of 1 leave the normalised values unscaled; biases, including LayerNorm
    // biases, come from the same N(0, 0.05) draws as the weights.
    const bool ln_w = name.find("LayerNorm.weight") != std::string::npos;
    for (size_t i = 0; i < n; ++i) {
      float v = ln_w ? 1.0f : nd(rng);
      if (f16) {
        uint16_t b = to_half(v);
        std::memcpy(&data[begin + 2 * i], &b, 2);
      } else {
        std::memcpy(&data[begin + 4 * i], &v, 4);
      }
    }
    // data_offsets are begin and end byte positions within the data section, not the whole file.
    header[name] = {{"dtype", f16 ? "F16" : "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string h = header.dump();
  std::string out(8, '\0');
  uint64_t len = h.size();
  std::memcpy(out.data(), &len, 8);
  return out + h + data;
}

// One untimed call first, then at least three timed runs, continuing until min_time has passed
// since the timed loop began; returns the shortest run. A 0.4 s call with min_time 1.0 is timed at
// 0.4, 0.8 and 1.2 s, then stops.
double best_seconds(const std::function<void()>& f, double min_time) {
  f();
  double best = 1e30;
  auto t0 = std::chrono::steady_clock::now();
  for (int reps = 0;; ++reps) {
    auto a = std::chrono::steady_clock::now();
    f();
    auto b = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(b - a).count());
    if (reps >= 2 && std::chrono::duration<double>(b - t0).count() > min_time) break;
  }
  return best;
}

// Returns the number after `key` on its line of /proc/self/status (stol skips the spaces and stops
// before " kB"), or -1 if no line starts with the key.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

int speed() {
  const BertConfig c = gte_small();
  size_t params = 0;
  auto st = SafeTensors::from_bytes(checkpoint_bytes(c, false, &params));
  if (!st.ok()) return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
  auto model = BertModel::load(c, WeightLookup(*st));
  if (!model.ok()) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;
  // Reassigning st destroys the SafeTensors it held before anything is timed.
  st = quillbax::Err(std::string("released"));

  cpu_set_t set;
  CPU_ZERO(&set);
  // Thread count is the number of CPUs this process may run on, at least 1, and 1 when the
  // affinity query fails.
  const int threads = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  // Attainable rate: one large square product, same library, same threads.
  const int n = 2048;
  std::vector<float> a(size_t(n) * n, 0.5f), b(size_t(n) * n, 0.25f), cc(size_t(n) * n);
  omp_set_num_threads(threads);
  // A·Bᵀ at 2048³ is 2·2048³ ≈ 17.2 GFLOP per product.
  double t_sq = best_seconds([&] { dnnl_sgemm('N', 'T', n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, cc.data(), n); }, 1.0);
  const double lib = 2.0 * n * n * n / t_sq;
  // The same product split by rows, one single-threaded call per core
  // running side by side (how the forward pass uses the cores).
  double t_split = best_seconds([&] {
#pragma omp parallel num_threads(threads)
    {
      // Rows split evenly and the last thread takes the remainder: 2048 rows over 6 threads gives
      // 341 rows each to threads 0 to 4 and 343 to thread 5.
      const int t = omp_get_thread_num(), m = n / threads;
      const int r0 = t * m, rows = t == threads - 1 ? n - r0 : m;
      dnnl_sgemm('N', 'T', rows, n, n, 1.0f, a.data() + size_t(r0) * n, n, b.data(), n, 0.0f,
                 cc.data() + size_t(r0) * n, n);
    }
  }, 1.0);
  const double split = 2.0 * n * n * n / t_split;
  // The faster of the two layouts is the reference, so the "of peak" column is measured against
  // the better one.
  const double peak = std::max(lib, split);
  std::printf("threads %d; attainable: oneDNN sgemm 2048^3 %.1f GFLOP/s as one call, %.1f split by rows "
              "over the threads; using %.1f\n", threads, lib * 1e-9, split * 1e-9, peak * 1e-9);

  const double h = static_cast<double>(c.hidden_size), im = static_cast<double>(c.intermediate_size);
  const double layers = static_cast<double>(c.num_hidden_layers);
  // Weight multiplies per layer: Q, K, V and attention output (4·h²) plus the two feed-forward
  // matrices (2·h·im), 21,233,664 for 12 layers; embedding lookups are not counted.
  const double matmul_params = layers * (4 * h * h + 2 * h * im);
  std::printf("%-22s %10s %10s %10s %8s\n", "batch x length", "ms/pass", "tokens/s", "GFLOP/s", "of peak");
  struct Case {
    const char* label;
    size_t batch, len;
    bool ragged;  // real lengths 16..64 in a row padded to len (gte pads to 128)
  };
  const Case cases[] = {{"1 x 16", 1, 16, false},
                        {"8 x 64", 8, 64, false},
                        {"32 x 128", 32, 128, false},
                        {"32 x 128, 16..64 real", 32, 128, true}};
  std::mt19937 rng(3);
  for (const auto& k : cases) {
    // Positions past a row's real length keep id 0 and mask 0; all token types are 0.
    std::vector<uint32_t> ids(k.batch * k.len), types(ids.size(), 0), mask(ids.size(), 0);
    double flops = 0, real_tokens = 0;
    for (size_t r = 0; r < k.batch; ++r) {
      size_t real = k.ragged ? 16 + rng() % 49 : k.len;
      for (size_t t = 0; t < real; ++t) {
        ids[r * k.len + t] = 1 + rng() % 30000;
        mask[r * k.len + t] = 1;
      }
      // FLOPs count only real tokens, so padding is not credited: 1 x 16 gives 16 × (2 ×
      // 21,233,664 + 12 × 4 × 16 × 384) ≈ 0.68 GFLOP per pass.
      real_tokens += static_cast<double>(real);
      // 2 FLOPs per weight per token, plus QK^T and PV over `real` keys.
      flops += static_cast<double>(real) * (2 * matmul_params + layers * 4 * static_cast<double>(real) * h);
    }
    // Each timed pass runs the whole padded batch; the output is discarded, and a failed pass ends
    // the process.
    double t = best_seconds([&] {
      auto out = (*model)->forward(ids, types, mask, k.batch, k.len);
      if (!out.ok()) std::fprintf(stderr, "%s\n", out.error().c_str()), std::exit(1);
    }, 2.0);
    // Tokens per second counts real tokens only, so the ragged case is judged on useful work.
    std::printf("%-22s %10.2f %10.0f %10.1f %7.1f%%\n", k.label, t * 1e3, real_tokens / t, flops / t * 1e-9,
                100.0 * flops / t / peak);
  }
  return 0;
}

// Writes an F16 checkpoint, about 66 MB of tensor data plus the header, which rss mode can then
// load from disk.
int write_f16(const char* path) {
  size_t params = 0;
  std::string bytes = checkpoint_bytes(gte_small(), true, &params);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::printf("wrote %s: %zu parameters, %.1f MB\n", path, params, bytes.size() / 1e6);
  return 0;
}

// VmHWM is the process's peak resident set, read before anything is allocated so the load's growth
// can be separated from the baseline.
int rss(const char* path) {
  const long before = status_kib("VmHWM:");
  const BertConfig c = gte_small();
  size_t params = 0;
  for (const auto& [name, shape] : tensor_list(c)) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    params += n;
  }
  std::shared_ptr<const BertModel> model;
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto st = SafeTensors::open(path);
    if (!st.ok()) return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    auto m = BertModel::load(c, WeightLookup(*st));
    if (!m.ok()) return std::fprintf(stderr, "%s\n", m.error().c_str()), 1;
    model = *m;
  }
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // peak includes anything held only briefly during the load; now is the resident set after it.
  const long peak = status_kib("VmHWM:"), now = status_kib("VmRSS:");
  std::printf("open + load: %.0f ms\n", load_ms);
  // 33,212,160 parameters × 4 bytes / 2^20 ≈ 126.7 MiB.
  const double f32_mb = params * 4.0 / (1 << 20);
  // A growth ratio near 1 means the load raised the peak by about one F32 copy of the weights.
  const double grown = (peak - before) / 1024.0;
  std::printf("F32 size of the weights: %.1f MiB\n", f32_mb);
  std::printf("peak RSS before loading %.1f MiB, after %.1f MiB (now %.1f MiB)\n", before / 1024.0, peak / 1024.0,
              now / 1024.0);
  std::printf("peak RSS / F32 weights: %.2fx whole process, %.2fx growth during the load\n", peak / 1024.0 / f32_mb,
              grown / f32_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the mode is speed; the other two modes need a path, and anything else prints
  // usage and returns 2.
  std::string mode = argc > 1 ? argv[1] : "speed";
  if (mode == "speed") return speed();
  if (mode == "write-f16" && argc > 2) return write_f16(argv[2]);
  if (mode == "rss" && argc > 2) return rss(argv[2]);
  std::fprintf(stderr, "usage: tensor_forward_bench [speed | write-f16 PATH | rss PATH]\n");
  return 2;
}
