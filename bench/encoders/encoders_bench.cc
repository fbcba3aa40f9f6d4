// Throughput of the local embedder and cross-encoder on one snapshot.
//
//   encoders_bench embed  DIR TEXTS.json BATCH MIN_SECONDS
//   encoders_bench rerank DIR TEXTS.json BATCH MIN_SECONDS   (first text: the query)
//   encoders_bench embed|rerank DIR TEXTS.json BATCH outputs
//
// Loads the snapshot, makes one warm-up call, then walks the texts in calls of
// BATCH texts (documents) until at least MIN_SECONDS have passed and every
// text was seen once. Prints one JSON object: items, calls, seconds,
// items_per_second and p50_ms, the median latency of one call (the figure
// bench/server/daemon_client prints for the same call through the daemon). With "outputs" instead of a duration it runs every text
// once and prints {"outputs": [...]}: one vector per text, or one score per
// document, so that the comparison scripts can check they compute the same
// thing as the reference engines. bench/encoders/run.py and compare.py run
// it beside the references and print the ratios.
#include <algorithm>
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
  std::fprintf(stderr, "usage: encoders_bench embed|rerank DIR TEXTS.json BATCH MIN_SECONDS|outputs\n");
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
  const bool outputs = std::string(argv[5]) == "outputs";
  const double min_seconds = outputs ? 0 : std::strtod(argv[5], nullptr);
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

  nlohmann::json results = nlohmann::json::array();
  // One call of `count` texts from `start` (wrapping); keeps the results when `keep`.
  auto call = [&](size_t start, size_t count, bool keep) -> bool {
    std::vector<std::string> chunk;
    for (size_t i = 0; i < count; ++i) chunk.push_back(texts[(start + i) % texts.size()]);
    if (embedder) {
      auto out = embedder->embed_batch(chunk);
      if (!out.ok()) return std::fprintf(stderr, "%s\n", out.error().to_string().c_str()), false;
      if (keep)
        for (size_t i = 0; i < out->size(); ++i) {
          const std::span<float> v = out->row(i);
          results.push_back(std::vector<float>(v.begin(), v.end()));
        }
    } else {
      auto out = reranker->rerank_batch(query, chunk);
      if (!out.ok()) return std::fprintf(stderr, "%s\n", out.error().c_str()), false;
      if (keep)
        for (float v : *out) results.push_back(v);
    }
    return true;
  };

  if (outputs) {
    for (size_t start = 0; start < texts.size(); start += batch)
      if (!call(start, std::min(batch, texts.size() - start), true)) return 1;
    std::printf("%s\n", nlohmann::json{{"outputs", results}}.dump().c_str());
    return 0;
  }

  if (!call(0, batch, false)) return 1;  // warm-up
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  size_t items = 0, calls = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
  while (seconds < min_seconds || items < texts.size()) {
    const auto s = clock::now();
    if (!call(items, batch, false)) return 1;
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - s).count());
    items += batch;
    ++calls;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  nlohmann::json out = {{"mode", mode}, {"batch", batch}, {"items", items}, {"calls", calls},
                        {"seconds", seconds}, {"items_per_second", items / seconds},
                        {"p50_ms", latencies_ms[latencies_ms.size() / 2]}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
