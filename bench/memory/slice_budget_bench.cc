// Throughput of LocalEmbedder::embed_batch for a range of slice budgets,
// each against one pass over the whole batch (no budget) measured in the
// same run, on two batches: sentences of 8 to 60 words, and one-character
// texts (whose rows, with a tokenizer that pads to a fixed length, are
// mostly padding).
//
//   slice_budget_bench SNAPSHOT_DIR [ROUNDS]
//
// Prints one line per budget: texts per second, and the ratio to one pass.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillbax/infer/local/encoders.h"

namespace {

using quillbax::infer::LocalEmbedder;
using Budget = LocalEmbedder::SliceBudget;

std::vector<std::string> sentences(size_t n) {
  const char* words[] = {"the", "of", "river", "music", "system", "known", "where", "search", "engine", "document",
                         "query", "text", "vector", "learning", "network", "machine", "village", "history"};
  std::mt19937 rng(3);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const size_t k = 8 + rng() % 53;
    for (size_t w = 0; w < k; ++w) s += std::string(w ? " " : "") + words[rng() % std::size(words)];
    out.push_back(s + ".");
  }
  return out;
}

// Best of `rounds` runs, in texts per second.
double rate(const LocalEmbedder& e, const std::vector<std::string>& texts, Budget budget, int rounds) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto out = e.embed_batch(texts, budget);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
      std::exit(1);
    }
    best = std::max(best, static_cast<double>(texts.size()) / s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: slice_budget_bench SNAPSHOT_DIR [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  auto e = LocalEmbedder::load(argv[1], "bench/embedder");
  if (!e.ok()) return std::fprintf(stderr, "%s\n", e.error().c_str()), 1;
  constexpr size_t kAll = std::numeric_limits<size_t>::max();

  struct Batch {
    const char* name;
    std::vector<std::string> texts;
    std::vector<Budget> budgets;
  };
  const std::vector<Batch> batches = {
      {"sentences", sentences(384), {{512, kAll}, {1024, kAll}, {2048, kAll}, {4096, kAll}, {8192, kAll}}},
      {"one-character texts", std::vector<std::string>(3072, "x"),
       {{4096, 8192}, {4096, 16384}, {4096, 32768}, {4096, 65536}, {4096, 131072}}},
  };
  (void)rate(**e, batches[0].texts, LocalEmbedder::kSliceBudget, 1);  // warm-up
  for (const Batch& b : batches) {
    const double one = rate(**e, b.texts, Budget{kAll, kAll}, rounds);
    std::printf("%s (%zu): one pass %.1f texts/s\n", b.name, b.texts.size(), one);
    for (const Budget& budget : b.budgets) {
      const double r = rate(**e, b.texts, budget, rounds);
      std::printf("  budget %6zu tokens, %6zu positions: %8.1f texts/s  ratio %.3f\n", budget.tokens,
                  budget.positions == kAll ? size_t{0} : budget.positions, r, r / one);
    }
  }
  return 0;
}
