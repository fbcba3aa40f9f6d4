// quillbax-infer: process entry and boot sequence.
//
// Order: ignore SIGPIPE, quiet the gRPC library, build the runtime (the
// blocking pool that runs inference), parse the command line, then prepare
// the embedder and afterwards the cross-encoder (resolve the snapshot, load
// it), each only if enabled, and serve. Models are prepared with plain
// blocking calls on the main thread before any socket exists. No signal is
// handled until serving starts, so an interrupt during boot (a long download,
// say) ends the process at once.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "quillbax/infer/local/encoders.h"
#include "quillbax/infer/snapshot.h"
#include "quillbax/server/args.h"
#include "quillbax/server/blocking_pool.h"
#include "quillbax/server/serve.h"
#include "quillbax/server/stderr_lines.h"
#include "quillbax/server/svc.h"

namespace {

using quillbax::server::write_stderr;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRuntime = 101;

int fail(const std::string& line) {
  write_stderr("quillbax-infer: " + line + "\n");
  return kExitFailure;
}

int boot(std::span<const std::string> argv, quillbax::server::BlockingPool& pool) {
  namespace infer = quillbax::infer;
  using quillbax::server::InferState;

  auto parsed = quillbax::server::parse_args(argv);
  if (!parsed.ok()) {
    write_stderr("quillbax-infer: " + parsed.error() + "\n");
    return kExitUsage;
  }
  quillbax::server::Args args = std::move(parsed).value();

  auto state = std::make_shared<InferState>();
  if (args.embed_model) {
    const std::string& repo = *args.embed_model;
    auto dir = infer::download_model(args.models_dir, repo, "");
    if (!dir.ok()) return fail("resolving '" + repo + "': " + dir.error());
    auto model = infer::LocalEmbedder::load(*dir, repo);
    if (!model.ok()) return fail("loading embedder '" + repo + "': " + model.error());
    write_stderr("quillbax-infer: embedder '" + repo + "' ready (dim " +
                 std::to_string((*model)->dim()) + ")\n");
    state->embedder = InferState::Embedder{std::move(model).value(), repo};
  }
  if (args.rerank_model) {
    const std::string& repo = *args.rerank_model;
    auto dir = infer::download_model(args.models_dir, repo, "");
    if (!dir.ok()) return fail("resolving '" + repo + "': " + dir.error());
    auto model = infer::LocalCrossEncoder::load(*dir, repo);
    if (!model.ok()) return fail("loading reranker '" + repo + "': " + model.error());
    write_stderr("quillbax-infer: reranker '" + repo + "' ready\n");
    state->reranker = InferState::Reranker{std::move(model).value(), repo};
  }

  auto served = quillbax::server::serve(args.listen, std::move(state), pool);
  if (!served.ok()) return fail("serve failed: " + served.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quillbax::server::silence_grpc_logging();

  auto pool = quillbax::server::BlockingPool::create(quillbax::server::usable_cores());
  if (!pool.ok()) {
    write_stderr("Failed building the Runtime: " + pool.error() + "\n");
    return kExitRuntime;
  }
  std::unique_ptr<quillbax::server::BlockingPool> runtime = std::move(pool).value();

  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = boot(args, *runtime);
  // Shutting the runtime down waits for blocking work still running (jobs of
  // calls whose clients stopped waiting), here on the main thread.
  runtime.reset();
  return status;
}
