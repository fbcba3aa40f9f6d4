// The contract between the inference library's backends and their callers:
// the input and output records of an embedding call, the error type with its
// fixed message texts, and the backend interface itself.
//
// A backend's `embed` returns a pending operation: an owned, heap-held object
// that the caller polls until it is ready. It may be moved to, and completed
// on, another thread. It borrows the backend and the input sequence, so both
// must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quillbax/result.h"

namespace quillbax::infer {

// One input to an embedding call. Built from a string by copying it; nothing
// is trimmed or validated.
struct EmbedInput {
  std::string text;
  static EmbedInput from(std::string_view text) { return EmbedInput{std::string(text)}; }
};

// One result of an embedding call: the vector of the input at the same
// position, viewed where the call's `Embeddings` hold it.
struct Embedding {
  std::span<const float> vector;
};

// The results of one embedding call: size() vectors of dim() floats, stored
// one after the other in a single buffer of their own (one allocation,
// however many inputs; about 1.5 KiB a vector at dimension 384).
//
// A consumer that copies the vectors elsewhere in order, as the response
// encoder does, gives the memory of those it has copied back to the system
// as it goes (`release_before`), so that the vectors and their copy are never
// both held whole. Move-only.
class Embeddings {
 public:
  Embeddings() = default;  // no vectors
  // `count` vectors of `dim` zeros. The error text names the size.
  static Result<Embeddings> zeros(size_t count, size_t dim);

  Embeddings(Embeddings&& other) noexcept;
  Embeddings& operator=(Embeddings&& other) noexcept;
  Embeddings(const Embeddings&) = delete;
  Embeddings& operator=(const Embeddings&) = delete;
  ~Embeddings();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t dim() const { return dim_; }
  // REQUIRES: i < size(), and vector i not released.
  Embedding operator[](size_t i) const { return Embedding{{data_ + i * dim_, dim_}}; }
  std::span<float> row(size_t i) { return {data_ + i * dim_, dim_}; }

  // Gives back to the system the memory of vectors [0, i), in whole pages
  // and in steps of at least a mebibyte; a page that also holds vector i or
  // a later one is kept. The vectors before i must not be read afterwards.
  void release_before(size_t i);

 private:
  Embeddings(float* data, size_t count, size_t dim, size_t mapped);
  float* data_ = nullptr;
  size_t count_ = 0, dim_ = 0;
  size_t mapped_ = 0;    // bytes of the mapping that holds data_
  size_t released_ = 0;  // bytes at its start already given back
};

// The error of an inference operation: exactly six cases. Callers only look
// at its text form, `to_string()`. This program itself only produces `Backend`.
class InferError {
 public:
  struct Unsupported {
    const char* operation;  // static text
  };
  struct NoBuildableBackend {
    std::string role;
    std::string reason;
  };
  struct Refusal {};
  struct NoReplayFixture {
    std::string role;
    std::string model;
    std::string prompt_version;
  };
  struct StructuredOutput {
    std::string source;  // the JSON reader's or writer's own message
  };
  struct Backend {
    bool retryable;
    std::string message;
  };
  using Case = std::variant<Unsupported, NoBuildableBackend, Refusal, NoReplayFixture,
                            StructuredOutput, Backend>;

  template <class C>
    requires std::is_constructible_v<Case, C&&>
  InferError(C&& c) : case_(std::forward<C>(c)) {}  // NOLINT: implicit by design

  static InferError backend(bool retryable, std::string message) {
    return InferError(Backend{retryable, std::move(message)});
  }

  const Case& which() const { return case_; }

  // The fixed text form of each case.
  std::string to_string() const;

 private:
  Case case_;
};

using EmbedResult = Result<Embeddings, InferError>;

// Wake-up handle handed to a poll. A pending operation that reports "not
// ready" arranges for `wake` to be called once progress can be made.
struct Waker {
  std::function<void()> wake;
};

// An owned, pollable computation ending in a T.
template <class T>
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Answers the result when ready, or nothing when not ready yet. After it
  // has answered a result it must not be polled again.
  virtual std::optional<T> poll(const Waker& waker) = 0;
};

// A pending operation whose work is done in full at its first poll.
template <class T, class F>
class ReadyOnFirstPoll final : public PendingOp<T> {
 public:
  explicit ReadyOnFirstPoll(F f) : f_(std::move(f)) {}
  std::optional<T> poll(const Waker&) override { return f_(); }

 private:
  F f_;
};

template <class T, class F>
std::unique_ptr<PendingOp<T>> ready_on_first_poll(F f) {
  return std::make_unique<ReadyOnFirstPoll<T, F>>(std::move(f));
}

// An inference backend. This program calls only `embed`.
class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  // Yields exactly one vector per input, in input order, or an error.
  // An empty input sequence yields an empty result.
  virtual std::unique_ptr<PendingOp<EmbedResult>> embed(std::span<const EmbedInput> inputs) const = 0;
};

}  // namespace quillbax::infer
