// InferenceSvc: the handlers of quillbax.v1.InferenceService over the models
// loaded at boot.
//
// The handlers know nothing of the transport: a call hands its decoded
// request and a CallSink, and the handler answers through the sink, either at
// once (refusals, capabilities) or from a blocking-pool thread once the
// inference job has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillbax/infer/backend.h"
#include "quillbax/infer/local/encoders.h"
#include "quillbax/result.h"
#include "quillbax/server/blocking_pool.h"
#include "quillbax/server/wire.h"

namespace quillbax::server {

// The models loaded at boot; built once, never changed, shared read-only.
struct InferState {
  struct Embedder {
    std::shared_ptr<const infer::LocalEmbedder> model;
    std::string name;  // the repository name it was loaded from
  };
  struct Reranker {
    std::shared_ptr<const infer::LocalCrossEncoder> model;
    std::string name;
  };
  std::optional<Embedder> embedder;
  std::optional<Reranker> reranker;
};

// gRPC status codes used by the handlers and the adapter.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kInvalidArgument = 3,
  kResourceExhausted = 8,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
};

struct RpcStatus {
  Code code;
  std::string message;
};

// An answer: the encoded response message, or a status.
using Reply = Result<std::string, RpcStatus>;

// The transport's side of one call.
class CallSink {
 public:
  virtual ~CallSink() = default;
  // Takes the call over for answering. False when the call has been
  // abandoned (cancelled, deadline passed, connection gone): then nothing is
  // logged and nothing is sent.
  virtual bool claim() = 0;
  // Sends the answer; only after claim() answered true, and only once.
  virtual void send(Reply reply) = 0;
};

// Drives the backend's pending embed operation to completion on the calling
// thread: polls with a waker that does nothing; while not ready, yields the
// thread and polls again (no sleep, no time limit).
Result<infer::Embeddings> futures_executor(const infer::InferenceBackend& backend,
                                           std::span<const infer::EmbedInput> inputs);

// "status: Internal, message: {quoted}, details: [], metadata: MetadataMap { headers: {} }"
std::string status_text(const RpcStatus& status);

// The per-call line: "[{stamp}] {method} n={n} {ms}ms\n" or
// "[{stamp}] {method} n={n} FAILED after {ms}ms: {status text}\n".
std::string call_line(std::string_view stamp, std::string_view method, std::size_t n,
                      int64_t elapsed_ms, const RpcStatus* failure);

// The outcome of a job, mapped to an answer: a join error becomes INTERNAL
// "{method} task join: {description}", an error text INTERNAL with that text.
template <class T>
Result<T, RpcStatus> map_outcome(std::string_view method, Joined<Result<T>> outcome) {
  if (!outcome.ok())
    return Err(RpcStatus{Code::kInternal,
                         std::string(method) + " task join: " + outcome.error().description});
  if (!outcome->ok()) return Err(RpcStatus{Code::kInternal, std::move(*outcome).error()});
  return std::move(*outcome).value();
}

// The pool is not owned: it belongs to the process entry, which keeps it
// until serving has ended and destroys it on the main thread (destroying it
// runs the jobs still queued to completion). A job's completion may hold the
// last reference to a call, and with it to this service, so the service must
// never own the pool whose thread would then have to join itself.
class InferenceSvc {
 public:
  InferenceSvc(std::shared_ptr<const InferState> state, BlockingPool& pool);

  void embed(wire::EmbedRequest request, std::shared_ptr<CallSink> call) const;
  void rerank(wire::RerankRequest request, std::shared_ptr<CallSink> call) const;
  // Always succeeds; the answer is the encoded GetCapabilitiesResponse.
  std::string get_capabilities(const wire::GetCapabilitiesRequest& request) const;

 private:
  std::shared_ptr<const InferState> state_;
  BlockingPool& pool_;
};

}  // namespace quillbax::server
