// A load generator for a running quillbax-infer: CLIENTS threads, each with
// its own connection, call Embed (or Rerank) with BATCH texts (documents) at a
// time, walking the texts, until MIN_SECONDS have passed and every text was
// sent once. Each client makes one untimed call first (connection set-up).
//
//   daemon_client ADDR embed  TEXTS.json BATCH MIN_SECONDS CLIENTS
//   daemon_client ADDR rerank TEXTS.json BATCH MIN_SECONDS CLIENTS   (first text: the query)
//
// Prints one JSON object: calls, items, seconds, calls_per_second,
// items_per_second, p50_ms and p99_ms of the calls' latencies. Any failed call
// ends the run with status 1. bench/encoders/compare.py drives it.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quillbax/v1/inference.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: daemon_client ADDR embed|rerank TEXTS.json BATCH MIN_SECONDS CLIENTS\n");
  return 2;
}

struct Client {
  std::unique_ptr<quillbax::v1::InferenceService::Stub> stub;
  std::vector<double> latencies_ms;
  std::string error;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return usage();
  const std::string addr = argv[1];
  const std::string mode = argv[2];
  std::ifstream in(argv[3]);
  std::stringstream ss;
  ss << in.rdbuf();
  auto texts = nlohmann::json::parse(ss.str(), nullptr, false);
  const size_t batch = std::strtoul(argv[4], nullptr, 10);
  const double min_seconds = std::strtod(argv[5], nullptr);
  const int clients = std::atoi(argv[6]);
  if ((mode != "embed" && mode != "rerank") || !texts.is_array() || texts.size() < 2 || batch == 0 ||
      clients < 1 || clients > 64)
    return usage();
  std::vector<std::string> items = texts.get<std::vector<std::string>>();
  std::string query;
  if (mode == "rerank") {
    query = items.front();
    items.erase(items.begin());
  }

  std::vector<Client> pool(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    grpc::ChannelArguments ca;
    ca.SetInt("quillbax.bench.client", i);  // distinct arguments: distinct connections
    pool[static_cast<size_t>(i)].stub = quillbax::v1::InferenceService::NewStub(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), ca));
  }

  // One call starting at text `start`; false (with the status text) on failure.
  auto call = [&](Client& c, size_t start) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    grpc::Status st;
    if (mode == "embed") {
      quillbax::v1::EmbedRequest req;
      for (size_t i = 0; i < batch; ++i) req.add_texts(items[(start + i) % items.size()]);
      quillbax::v1::EmbedResponse resp;
      st = c.stub->Embed(&ctx, req, &resp);
      if (st.ok() && static_cast<size_t>(resp.embeddings_size()) != batch) c.error = "wrong number of vectors";
    } else {
      quillbax::v1::RerankRequest req;
      req.set_query(query);
      for (size_t i = 0; i < batch; ++i) req.add_documents(items[(start + i) % items.size()]);
      quillbax::v1::RerankResponse resp;
      st = c.stub->Rerank(&ctx, req, &resp);
      if (st.ok() && static_cast<size_t>(resp.scores_size()) != batch) c.error = "wrong number of scores";
    }
    if (!st.ok()) c.error = std::to_string(st.error_code()) + " " + st.error_message();
    return c.error.empty();
  };

  // Warm-up: every connection made and one call answered before the clock starts.
  for (auto& c : pool)
    if (!call(c, 0)) return std::fprintf(stderr, "warm-up call failed: %s\n", c.error.c_str()), 1;

  std::atomic<size_t> next{0};  // the next text to send, shared so the clients walk the texts together
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::vector<std::thread> threads;
  for (auto& c : pool) {
    threads.emplace_back([&] {
      for (;;) {
        const size_t start = next.fetch_add(batch);
        if (failed || (start >= items.size() && elapsed() >= min_seconds)) return;
        const auto s = Clock::now();
        if (!call(c, start)) {
          failed = true;
          return;
        }
        c.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = elapsed();
  for (auto& c : pool)
    if (!c.error.empty()) return std::fprintf(stderr, "call failed: %s\n", c.error.c_str()), 1;

  std::vector<double> all;
  for (auto& c : pool) all.insert(all.end(), c.latencies_ms.begin(), c.latencies_ms.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  const double calls = static_cast<double>(all.size());
  nlohmann::json out = {{"clients", clients},
                        {"batch", batch},
                        {"calls", all.size()},
                        {"items", all.size() * batch},
                        {"seconds", seconds},
                        {"calls_per_second", calls / seconds},
                        {"items_per_second", calls * static_cast<double>(batch) / seconds},
                        {"p50_ms", pct(0.50)},
                        {"p99_ms", pct(0.99)}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
