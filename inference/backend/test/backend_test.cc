#include "quillbax/infer/backend.h"

#include <gtest/gtest.h>

namespace quillbax::infer {
namespace {

TEST(InferErrorText, EveryCaseHasItsFixedForm) {
  struct Row {
    InferError error;
    std::string text;
  };
  const Row rows[] = {
      {InferError::Unsupported{"rerank"}, "inference backend does not support this operation: rerank"},
      {InferError::NoBuildableBackend{"judge", "no key"}, "pipeline role judge has no buildable backend: no key"},
      {InferError::Refusal{}, "the model refused to produce a response (stop_reason=refusal)"},
      {InferError::NoReplayFixture{"r", "m x", "v\"1"}, "no replay fixture for (role=r, model=m x, prompt_version=v\"1)"},
      {InferError::StructuredOutput{"EOF while parsing"}, "structured output (de)serialization failed: EOF while parsing"},
      {InferError::backend(false, "local embedder 'a/b': forward: boom"),
       "inference backend error (retryable=false): local embedder 'a/b': forward: boom"},
      {InferError::backend(true, ""), "inference backend error (retryable=true): "},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
  EXPECT_EQ(InferError(InferError::Refusal{}).to_string().size(), 61u);
}

TEST(EmbedInput, CopiesTheText) {
  std::string s = "hello";
  auto in = EmbedInput::from(s);
  s[0] = 'j';
  EXPECT_EQ(in.text, "hello");
  EXPECT_EQ(EmbedInput::from("").text, "");
}

TEST(PendingOp, ReadyOnFirstPollCompletesAtOnce) {
  int calls = 0;
  auto op = ready_on_first_poll<EmbedResult>([&]() -> EmbedResult {
    ++calls;
    return std::vector<Embedding>{};
  });
  auto r = op->poll(Waker{});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok());
  EXPECT_TRUE(r->value().empty());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillbax::infer
