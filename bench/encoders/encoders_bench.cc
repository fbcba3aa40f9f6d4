// Throughput of the local embedder and cross-encoder on one snapshot.
//
//   encoders_bench embed  DIR TEXTS.json BATCH MIN_SECONDS
//   encoders_bench rerank DIR TEXTS.json BATCH MIN_SECONDS   (first text: the query)
//
// Loads the snapshot, makes one warm-up call, then walks the texts in calls of
// BATCH texts (documents) until at least MIN_SECONDS have passed and every
// text was seen once. Prints one JSON object: items, calls, seconds and
// items_per_second. bench/encoders/run.py runs it beside the PyTorch
// reference and prints the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "quillbax/infer/local/encoders.h"

namespace {

using quillbax::infer::LocalCrossEncoder;
using quillbax::infer::LocalEmbedder;

int usage() {
  std::fprintf(stderr, "usage: encoders_bench embed|rerank DIR TEXTS.json BATCH MIN_SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  std::ifstream in(argv[3]);
  std::stringstream ss;
  ss << in.rdbuf();
  auto texts = nlohmann::json::parse(ss.str()).get<std::vector<std::string>>();
  const size_t batch = std::strtoul(argv[4], nullptr, 10);
  const double min_seconds = std::strtod(argv[5], nullptr);
  if (batch == 0 || texts.size() < 2 || (mode != "embed" && mode != "rerank")) return usage();

  std::string query;
  if (mode == "rerank") {
    query = texts.front();
    texts.erase(texts.begin());
  }
  std::shared_ptr<const LocalEmbedder> embedder;
  std::shared_ptr<const LocalCrossEncoder> reranker;
  if (mode == "embed") {
    auto e = LocalEmbedder::load(dir, "bench/embedder");
    if (!e.ok()) return std::fprintf(stderr, "%s\n", e.error().c_str()), 1;
    embedder = *e;
  } else {
    auto r = LocalCrossEncoder::load(dir, "bench/reranker");
    if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
    reranker = *r;
  }

  auto call = [&](size_t start) -> bool {
    std::vector<std::string> chunk;
    for (size_t i = 0; i < batch; ++i) chunk.push_back(texts[(start + i) % texts.size()]);
    if (embedder) {
      auto out = embedder->embed_batch(chunk);
      if (!out.ok()) return std::fprintf(stderr, "%s\n", out.error().to_string().c_str()), false;
    } else {
      auto out = reranker->rerank_batch(query, chunk);
      if (!out.ok()) return std::fprintf(stderr, "%s\n", out.error().c_str()), false;
    }
    return true;
  };

  if (!call(0)) return 1;  // warm-up
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  size_t items = 0, calls = 0;
  double seconds = 0;
  while (seconds < min_seconds || items < texts.size()) {
    if (!call(items)) return 1;
    items += batch;
    ++calls;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  }
  nlohmann::json out = {{"mode", mode}, {"batch", batch}, {"items", items}, {"calls", calls},
                        {"seconds", seconds}, {"items_per_second", items / seconds}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
