#include "quillbax/infer/backend.h"

namespace quillbax::infer {

namespace {
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string InferError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Unsupported& e) {
            return std::string("inference backend does not support this operation: ") + e.operation;
          },
          [](const NoBuildableBackend& e) {
            return "pipeline role " + e.role + " has no buildable backend: " + e.reason;
          },
          [](const Refusal&) {
            return std::string("the model refused to produce a response (stop_reason=refusal)");
          },
          [](const NoReplayFixture& e) {
            return "no replay fixture for (role=" + e.role + ", model=" + e.model +
                   ", prompt_version=" + e.prompt_version + ")";
          },
          [](const StructuredOutput& e) {
            return "structured output (de)serialization failed: " + e.source;
          },
          [](const Backend& e) {
            return std::string("inference backend error (retryable=") +
                   (e.retryable ? "true" : "false") + "): " + e.message;
          },
      },
      case_);
}

}  // namespace quillbax::infer
