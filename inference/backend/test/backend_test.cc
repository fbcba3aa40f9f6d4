/*
 * Tests the text of every InferError case, that EmbedInput owns its text, that a
 * ready_on_first_poll operation runs its function at the first poll, and the Embeddings matrix:
 * zeroed rows, moves, the size limit, and that release_before gives back earlier pages without
 * disturbing later vectors.
 */
#include "quillbax/infer/backend.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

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
  // The length pins the whole fixed text, parentheses included: 61 characters.
  EXPECT_EQ(InferError(InferError::Refusal{}).to_string().size(), 61u);
}

TEST(EmbedInput, CopiesTheText) {
  std::string s = "hello";
  auto in = EmbedInput::from(s);
  // Changing the source after from() proves the input holds its own copy.
  s[0] = 'j';
  EXPECT_EQ(in.text, "hello");
  EXPECT_EQ(EmbedInput::from("").text, "");
}

TEST(PendingOp, ReadyOnFirstPollCompletesAtOnce) {
  int calls = 0;
  auto op = ready_on_first_poll<EmbedResult>([&]() -> EmbedResult {
    ++calls;
    return Embeddings{};
  });
  // A default Waker is enough because the operation completes at once; calls == 1 shows the
  // function ran exactly once.
  auto r = op->poll(Waker{});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->ok());
  EXPECT_TRUE(r->value().empty());
  EXPECT_EQ(calls, 1);
}

TEST(Embeddings, ZerosRowsAndMoves) {
  struct Case {
    size_t count, dim;
  };
  // Covers a zero count, a zero dim (count rows of empty vectors, with no mapping behind them), a
  // single float, and a general shape.
  for (const Case c : {Case{0, 384}, Case{3, 0}, Case{1, 1}, Case{5, 7}}) {
    auto e = Embeddings::zeros(c.count, c.dim);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->size(), c.count);
    EXPECT_EQ(e->empty(), c.count == 0);
    EXPECT_EQ(e->dim(), c.dim);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ((*e)[i].vector.size(), c.dim);
      for (float x : (*e)[i].vector) EXPECT_EQ(x, 0.0f);
      // i * 100 + k differs for every cell here, so the check after the move can tell rows apart.
      for (size_t k = 0; k < c.dim; ++k) e->row(i)[k] = float(i * 100 + k);
    }
    Embeddings moved = std::move(*e);
    EXPECT_EQ(e->size(), 0u);
    EXPECT_EQ(moved.size(), c.count);
    for (size_t i = 0; i < c.count; ++i)
      for (size_t k = 0; k < c.dim; ++k) EXPECT_EQ(moved[i].vector[k], float(i * 100 + k));
  }
  // SIZE_MAX/2 vectors of 384 floats overflow size_t, so zeros refuses before mapping, and the
  // message carries both numbers.
  auto huge = Embeddings::zeros(std::numeric_limits<size_t>::max() / 2, 384);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "too large: " + std::to_string(std::numeric_limits<size_t>::max() / 2) +
                              " vectors of 384 floats");
}

// Releasing the vectors before i hands their pages back and never a page
// that holds vector i or a later one: 1000 floats a vector, so vectors
// straddle pages.
TEST(Embeddings, ReleaseKeepsEveryLaterVector) {
  // 1000 floats are 4000 bytes, not a multiple of a 4096-byte page, so vectors straddle page
  // boundaries.
  const size_t count = 2000, dim = 1000;
  auto e = Embeddings::zeros(count, dim);
  ASSERT_TRUE(e.ok()) << e.error();
  for (size_t i = 0; i < count; ++i)
    for (size_t k = 0; k < dim; ++k) e->row(i)[k] = float(i) + float(k) / 1024.0f;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto resident = [&](size_t vector) {
    unsigned char in_core = 0;
    // mincore needs a page-aligned address, so the vector's address is rounded down to its page.
    const auto address = reinterpret_cast<uintptr_t>((*e)[vector].vector.data()) / page * page;
    EXPECT_EQ(::mincore(reinterpret_cast<void*>(address), 1, &in_core), 0);
    return (in_core & 1) != 0;
  };
  EXPECT_TRUE(resident(0));
  // 2000 equals count, which releases the remainder even though it is under a mebibyte.
  for (size_t before : {1, 2, 300, 301, 1111, 1999, 2000}) {
    e->release_before(before);
    for (size_t i = before; i < count; ++i)
      for (size_t k = 0; k < dim; ++k) ASSERT_EQ((*e)[i].vector[k], float(i) + float(k) / 1024.0f) << i << " " << k;
    // Given back in steps of at least a mebibyte: not after one vector, but
    // after 300 (1.2 MB).
    if (before == 2) {
      // 2 vectors are 8000 bytes, which rounds to 4096, under the 1 MiB step, so nothing has been
      // released yet.
      EXPECT_TRUE(resident(0));
    }
    if (before == 300) {
      // 300 vectors round to 1,196,032 bytes with 4096-byte pages, past the step, so vector 0's
      // page has been handed back.
      EXPECT_FALSE(resident(0));
    }
  }
  // Vector 1998 starts at byte 7,992,000, below the final boundary of 7,999,488, so its page was
  // released at before = 2000.
  EXPECT_FALSE(resident(1998));
}

}  // namespace
}  // namespace quillbax::infer
