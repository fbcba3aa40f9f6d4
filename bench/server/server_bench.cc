// Drives a real quillbax-infer with 1, 4 and 16 concurrent gRPC clients and
// prints throughput and p50/p99 latency for Embed (batch 1 and 32) and
// Rerank (20 documents), next to the same work done in process on as many
// threads. Uses the small test checkpoints unless told otherwise; every loop
// is bounded in count.
//
//   server_bench [calls-per-client-scale]
//   QUILLBAX_BENCH_EMBEDDER=DIR QUILLBAX_BENCH_RERANKER=DIR server_bench   (other checkpoints)
#include <cstdlib>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/server/serve.h"
#include "quillbax/v1/inference.grpc.pb.h"

// Declared here so posix_spawn can hand the daemon this process's environment, which by then
// includes the HF_HUB_OFFLINE setting made just before the spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A build-time macro naming the folder whose "embedder" and "reranker" subfolders are the small
// test checkpoints used when the environment names no other snapshot.
const std::string kFixtures = QUILLBAX_ENCODER_FIXTURES;
// Repo ids in "org/name" form; lay_out turns each into a folder name, and the daemon is given the
// same ids through --embed-model and --rerank-model, so the two must match.
const std::string kEmbedRepo = "bench/tiny-embedder";
const std::string kRerankRepo = "bench/tiny-reranker";
// Written into refs/main and used as the snapshot folder name, so the ref resolves to the snapshot
// that lay_out fills.
const std::string kCommit = "0000000000000000000000000000000000000001";

// Binds port 0 on loopback so the kernel picks an unused port, reads the chosen port back with
// getsockname, closes the socket and returns the number in host byte order for the daemon's
// --listen address.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// `source` is a snapshot folder; by default the small test checkpoints.
void lay_out(const fs::path& models, const std::string& repo, const fs::path& source) {
  // Splits "bench/tiny-embedder" at the slash into "models--bench--tiny-embedder", the Hugging
  // Face hub cache naming, with refs/main and snapshots/<commit> beneath it.
  const auto slash = repo.find('/');
  const fs::path base = models / ("models--" + repo.substr(0, slash) + "--" + repo.substr(slash + 1));
  fs::create_directories(base / "refs");
  fs::create_directories(base / "snapshots" / kCommit);
  std::ofstream(base / "refs" / "main") << kCommit;
  // Symlinks rather than copies, so large checkpoints are not duplicated; the targets are made
  // absolute because a relative target would resolve against the link's own folder.
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    fs::create_symlink(fs::absolute(source) / f, base / "snapshots" / kCommit / f);
}

// Calls per second summed over all clients, and the median and 99th-percentile latency of single
// calls in milliseconds.
struct Figures {
  double per_sec;
  double p50_ms;
  double p99_ms;
};

// Runs `clients` threads, each making `calls` calls of `one`; one() returns
// false on a failed call.
Figures drive(int clients, int calls, const std::function<bool(int)>& one) {
  // One latency vector per client, so each thread appends to its own vector without locking; they
  // are merged only after every thread is joined.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // The client index is captured by value so each thread keeps its own; everything else is
    // shared by reference.
    threads.emplace_back([&, c] {
      auto& mine = lat[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(calls));
      for (int i = 0; i < calls; ++i) {
        const auto s = Clock::now();
        // A failed call is counted, but its latency is still recorded and it still counts toward
        // throughput.
        if (!one(c)) ++failures;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Measured from before the first thread starts to after the last join, so thread start-up is
  // inside the figure.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Index p times the count, clamped to the last element: with 80 latencies, p 0.99 gives 79 (the
  // slowest) and p 0.5 gives 40.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))]; };
  if (failures > 0) std::fprintf(stderr, "  (%d calls failed)\n", failures.load());
  return {static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  // Scales every work item's call count; a missing, zero, negative or non-numeric argument gives
  // 1.
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  quillbax::server::silence_grpc_logging();
  // The pid in the folder name keeps concurrent runs apart; the whole folder is removed at the
  // end.
  const fs::path tmp = fs::temp_directory_path() / ("quillbax-bench-" + std::to_string(::getpid()));
  const fs::path models = tmp / "models";
  fs::create_directories(models);
  // QUILLBAX_BENCH_EMBEDDER / QUILLBAX_BENCH_RERANKER name snapshot folders of
  // production-shaped checkpoints (bench/encoders/run.py --models writes some).
  auto source = [](const char* env, const char* fixture) {
    const char* v = std::getenv(env);
    // An empty variable counts as unset.
    return v && *v ? fs::path(v) : fs::path(kFixtures) / fixture;
  };
  const fs::path embed_source = source("QUILLBAX_BENCH_EMBEDDER", "embedder");
  const fs::path rerank_source = source("QUILLBAX_BENCH_RERANKER", "reranker");
  lay_out(models, kEmbedRepo, embed_source);
  lay_out(models, kRerankRepo, rerank_source);

  const int port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string log = (tmp / "daemon.log").string();
  std::vector<std::string> args = {QUILLBAX_DAEMON, "--listen", addr, "--models-dir", models.string(),
                                   "--embed-model", kEmbedRepo, "--rerank-model", kRerankRepo};
  // posix_spawn needs a null-terminated char* array; these point into `args`, which must stay
  // alive until the spawn returns.
  std::vector<char*> argv2;
  for (auto& a : args) argv2.push_back(a.data());
  argv2.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the daemon's stderr to the log file, which is named in the message if the daemon does
  // not come up.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  pid_t pid;
  // posix_spawn reports failure through its return value; nonzero means no child was started.
  if (posix_spawn(&pid, QUILLBAX_DAEMON, &fa, nullptr, argv2.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", QUILLBAX_DAEMON);
    return 1;
  }

  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  // Waits up to 60 seconds for the daemon to accept connections, since it must load both models
  // first; on timeout the child is killed so it does not outlive the bench.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60))) {
    std::fprintf(stderr, "daemon did not come up; see %s\n", log.c_str());
    ::kill(pid, SIGKILL);
    return 1;
  }

  // The work.
  const std::string sentence = "the quick brown fox jumps over the lazy dog near the river bank";
  // Each request is built once and reused by every call; the 32 texts differ by a numeric suffix.
  quillbax::v1::EmbedRequest embed1, embed32;
  embed1.add_texts(sentence);
  for (int i = 0; i < 32; ++i) embed32.add_texts(sentence + " " + std::to_string(i));
  quillbax::v1::RerankRequest rerank20;
  rerank20.set_query("where does the fox jump");
  for (int i = 0; i < 20; ++i) rerank20.add_documents(sentence + " document " + std::to_string(i));

  // The same snapshot folders, loaded directly for the in-process comparison; here load takes the
  // snapshot folder itself, not the models directory.
  auto e = quillbax::infer::LocalEmbedder::load(embed_source, kEmbedRepo);
  auto r = quillbax::infer::LocalCrossEncoder::load(rerank_source, kRerankRepo);
  if (!e.ok() || !r.ok()) {
    std::fprintf(stderr, "cannot load the checkpoints\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Copied out of the protobuf repeated fields once, so the in-process calls do not pay a
  // conversion on each call.
  const std::vector<std::string> texts1(embed1.texts().begin(), embed1.texts().end());
  const std::vector<std::string> texts32(embed32.texts().begin(), embed32.texts().end());
  const std::vector<std::string> docs20(rerank20.documents().begin(), rerank20.documents().end());

  // One channel per client, as separate clients would have.
  std::vector<std::unique_ptr<quillbax::v1::InferenceService::Stub>> stubs;
  // Sixteen stubs, one for each client at the largest client count; client c always uses stubs[c].
  for (int i = 0; i < 16; ++i) {
    grpc::ChannelArguments ca;
    ca.SetInt("quillbax.bench.client", i);  // distinct arguments: distinct connections
    stubs.push_back(quillbax::v1::InferenceService::NewStub(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), ca)));
  }

  struct Work {
    const char* name;
    int calls;
    std::function<bool(int)> remote;
    std::function<bool(int)> local;
  };
  // The call counts are totals for one client count and are divided among its clients at the loop
  // below.
  const Work work[] = {
      {"Embed batch 1", 400 * scale,
       [&](int c) {
         // A fresh context for each call, as gRPC allows one call per context; no deadline is set.
         grpc::ClientContext ctx;
         quillbax::v1::EmbedResponse resp;
         return stubs[static_cast<std::size_t>(c)]->Embed(&ctx, embed1, &resp).ok();
       },
       [&](int) { return (*e)->embed_batch(texts1).ok(); }},
      {"Embed batch 32", 60 * scale,
       [&](int c) {
         grpc::ClientContext ctx;
         quillbax::v1::EmbedResponse resp;
         return stubs[static_cast<std::size_t>(c)]->Embed(&ctx, embed32, &resp).ok();
       },
       [&](int) { return (*e)->embed_batch(texts32).ok(); }},
      {"Rerank 20 docs", 60 * scale,
       [&](int c) {
         grpc::ClientContext ctx;
         quillbax::v1::RerankResponse resp;
         return stubs[static_cast<std::size_t>(c)]->Rerank(&ctx, rerank20, &resp).ok();
       },
       [&](int) { return (*r)->rerank_batch(rerank20.query(), docs20).ok(); }},
  };

  std::printf("quillbax-infer over gRPC vs in process (embedder %s, reranker %s), %u cores\n",
              embed_source.string().c_str(), rerank_source.string().c_str(),
              std::thread::hardware_concurrency());
  std::printf("%-16s %8s | %10s %9s %9s | %10s %9s %9s\n", "work", "clients", "grpc/s", "p50 ms",
              "p99 ms", "inproc/s", "p50 ms", "p99 ms");
  for (const Work& w : work) {
    // Twenty untimed calls on one client per work item, so connection set-up and first-call costs
    // fall outside the measurements.
    drive(1, 20, w.remote);  // warm-up
    for (int clients : {1, 4, 16}) {
      // With scale 1, Embed batch 1 at 16 clients gives 400/16 = 25 calls each; Rerank gives 60/16
      // = 3, which is raised to the floor of 10.
      const int calls = std::max(10, w.calls / clients);
      const Figures g = drive(clients, calls, w.remote);
      // Runs right after the remote figures with the same clients and calls, so each printed row
      // compares like with like.
      const Figures l = drive(clients, calls, w.local);
      std::printf("%-16s %8d | %10.1f %9.3f %9.3f | %10.1f %9.3f %9.3f\n", w.name, clients, g.per_sec,
                  g.p50_ms, g.p99_ms, l.per_sec, l.p50_ms, l.p99_ms);
    }
  }

  ::kill(pid, SIGINT);
  // SIGINT lets the daemon shut down on its own; waitpid reaps it and reads its status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Prints -1 when the daemon did not exit normally, for example when a signal killed it.
  std::printf("daemon exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // remove_all deletes the symlinks themselves, not the checkpoint files they point to.
  fs::remove_all(tmp);
  return 0;
}
