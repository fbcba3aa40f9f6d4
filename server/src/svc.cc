/*
 * Handles the inference service's calls. Embed and rerank requests are checked against the loaded
 * state, then their model work is handed to the blocking pool, and the pool's completion callback
 * answers through the call's sink. Both refusals and finished calls go through CallSink::claim
 * before send, so a sink that reports the call abandoned gets no reply. Each finished call writes
 * exactly one stderr line built by call_line; refusals write none. Capabilities are encoded on the
 * spot from the same state.
 */
#include "quillbax/server/svc.h"

#include <thread>
#include <utility>

#include "quillbax/quote.h"
#include "quillbax/server/stderr_lines.h"

namespace quillbax::server {

namespace {

constexpr std::string_view kDevice = "cpu";
constexpr std::string_view kVersion = "0.1.0";

// Refusals are never logged; claim() alone decides whether the call can still be answered.
void refuse(CallSink& call, Code code, std::string message) {
  if (call.claim()) call.send(Err(RpcStatus{code, std::move(message)}));
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)
      .count();
}

// Logs the finished call, then encodes and sends its answer; does nothing
// for a call that was abandoned meanwhile.
template <class T, class Encode>
void finish(CallSink& call, std::string_view method, std::size_t n,
            std::chrono::steady_clock::time_point start, Result<T, RpcStatus> outcome,
            Encode encode) {
  // claim() runs first, so an abandoned call is neither logged nor answered. The log line records
  // the model's outcome and is written before encoding and sending.
  if (!call.claim()) return;
  write_stderr(call_line(wall_stamp(std::chrono::system_clock::now()), method, n,
                         elapsed_ms(start), outcome.ok() ? nullptr : &outcome.error()));
  if (!outcome.ok()) return call.send(Err(std::move(outcome).error()));
  Result<std::string> bytes = encode(std::move(*outcome));
  // An encoder failure, such as an answer over the response size bound, is sent as
  // RESOURCE_EXHAUSTED with the encoder's message.
  if (!bytes.ok()) return call.send(Err(RpcStatus{Code::kResourceExhausted, std::move(bytes).error()}));
  call.send(std::move(bytes).value());
}

}  // namespace

// Drives the backend's pending operation on the calling thread by polling with a waker that does
// nothing, yielding the thread between polls. A backend error is returned as its to_string text.
Result<infer::Embeddings> futures_executor(const infer::InferenceBackend& backend,
                                           std::span<const infer::EmbedInput> inputs) {
  auto op = backend.embed(inputs);
  const infer::Waker noop{[] {}};
  for (;;) {
    std::optional<infer::EmbedResult> ready = op->poll(noop);
    if (ready) {
      // The operation is destroyed as soon as a result arrives, before the result is unpacked.
      op.reset();
      if (!ready->ok()) return Err(ready->error().to_string());
      return std::move(*ready).value();
    }
    std::this_thread::yield();
  }
}

// Produces the text that follows "FAILED after" in a call line. The message is escaped by
// quote_debug, and details and metadata are written as fixed empty placeholders.
std::string status_text(const RpcStatus& status) {
  // Only INTERNAL reaches a log line; the other names are here for completeness.
  std::string_view name;
  switch (status.code) {
    case Code::kOk: name = "Ok"; break;
    case Code::kCancelled: name = "Cancelled"; break;
    case Code::kInvalidArgument: name = "InvalidArgument"; break;
    case Code::kResourceExhausted: name = "ResourceExhausted"; break;
    case Code::kOutOfRange: name = "OutOfRange"; break;
    case Code::kUnimplemented: name = "Unimplemented"; break;
    case Code::kInternal: name = "Internal"; break;
  }
  std::string out = "status: ";
  out += name;
  out += ", message: ";
  out += quote_debug(status.message);
  out += ", details: [], metadata: MetadataMap { headers: {} }";
  return out;
}

std::string call_line(std::string_view stamp, std::string_view method, std::size_t n,
                      int64_t elapsed_ms, const RpcStatus* failure) {
  std::string line = "[";
  line += stamp;
  line += "] ";
  line += method;
  line += " n=";
  line += std::to_string(n);
  // A success line ends in the elapsed time, e.g. "[5.006] embed n=2 12ms"; a failure inserts
  // "FAILED after" and appends the rendered status.
  if (failure == nullptr) {
    line += ' ';
    line += std::to_string(elapsed_ms);
    line += "ms\n";
  } else {
    line += " FAILED after ";
    line += std::to_string(elapsed_ms);
    line += "ms: ";
    line += status_text(*failure);
    line += '\n';
  }
  return line;
}

InferenceSvc::InferenceSvc(std::shared_ptr<const InferState> state, BlockingPool& pool)
    : state_(std::move(state)), pool_(pool) {}

void InferenceSvc::embed(wire::EmbedRequest request, std::shared_ptr<CallSink> call) const {
  // The missing-embedder check comes before the model-name check, so a wrong name sent to a
  // rerank-only server still gets UNIMPLEMENTED.
  if (!state_->embedder) {
    return refuse(*call, Code::kUnimplemented, "this sidecar was started with --no-embed (rerank only)");
  }
  // The job takes its own reference to the model, which keeps it alive for as long as the job
  // runs.
  std::shared_ptr<const infer::LocalEmbedder> model = state_->embedder->model;
  std::string served = state_->embedder->name;
  // An empty model name means the served model. Any other name must match byte for byte, letter
  // case and trailing spaces included.
  if (!request.model.empty() && request.model != served) {
    return refuse(*call, Code::kInvalidArgument,
                  "unknown embed model " + quote_debug(request.model) + " (serving " +
                      quote_debug(served) + ")");
  }
  // n and start are taken before submission, so the logged time covers waiting in the pool as well
  // as inference.
  const std::size_t n = request.texts.size();
  const auto start = std::chrono::steady_clock::now();
  pool_.submit(
      [texts = std::move(request.texts), model = std::move(model)]() mutable {
        std::vector<infer::EmbedInput> inputs;
        inputs.reserve(texts.size());
        for (const std::string& t : texts) inputs.push_back(infer::EmbedInput::from(t));
        // Swapping with an empty vector frees the texts' capacity, which clear() would keep.
        std::vector<std::string>().swap(texts);
        auto out = futures_executor(*model, inputs);
        model.reset();
        return out;
      },
      [call = std::move(call), served = std::move(served), n, start](
          Joined<Result<infer::Embeddings>> outcome) {
        finish(*call, "embed", n, start, map_outcome<infer::Embeddings>("embed", std::move(outcome)),
               [&](infer::Embeddings&& e) { return wire::encode_embed_response(std::move(e), served); });
      });
}

void InferenceSvc::rerank(wire::RerankRequest request, std::shared_ptr<CallSink> call) const {
  if (!state_->reranker) {
    return refuse(*call, Code::kUnimplemented,
                  "this sidecar was started with --no-rerank (embeddings only)");
  }
  std::shared_ptr<const infer::LocalCrossEncoder> model = state_->reranker->model;
  std::string served = state_->reranker->name;
  if (!request.model.empty() && request.model != served) {
    return refuse(*call, Code::kInvalidArgument,
                  "unknown rerank model " + quote_debug(request.model) + " (serving " +
                      quote_debug(served) + ")");
  }
  const std::size_t n = request.documents.size();
  const auto start = std::chrono::steady_clock::now();
  pool_.submit(
      [query = std::move(request.query), documents = std::move(request.documents),
       model = std::move(model)]() mutable {
        // Scores come back in the order of the documents.
        auto out = model->rerank_batch(query, documents);
        model.reset();
        return out;
      },
      [call = std::move(call), served = std::move(served), n, start](
          Joined<Result<std::vector<float>>> outcome) {
        finish(*call, "rerank", n, start,
               map_outcome<std::vector<float>>("rerank", std::move(outcome)),
               [&](const std::vector<float>& s) { return wire::encode_rerank_response(s, served); });
      });
}

// Answered inline, not through the pool. The embedder's name comes before the reranker's in
// models, and embedding_dim stays 0 when there is no embedder.
std::string InferenceSvc::get_capabilities(const wire::GetCapabilitiesRequest&) const {
  wire::Capabilities caps;
  caps.device = kDevice;
  caps.version = kVersion;
  if (state_->embedder) {
    caps.embed_enabled = true;
    caps.embedding_dim = static_cast<uint32_t>(state_->embedder->model->dim());
    caps.models.push_back(state_->embedder->name);
  }
  if (state_->reranker) {
    caps.rerank_enabled = true;
    caps.models.push_back(state_->reranker->name);
  }
  return wire::encode_capabilities(caps);
}

}  // namespace quillbax::server
