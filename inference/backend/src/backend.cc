/*
 * Renders each InferError case as a fixed message by visiting its variant with one lambda per
 * case, and manages Embeddings, a count-by-dim float matrix held in its own anonymous memory
 * mapping. zeros checks the byte size for overflow, then maps zeroed pages, or maps nothing when
 * the size is zero. The move operations hand the mapping over and leave the source empty, so
 * exactly one object unmaps it. release_before lets a reader that consumes vectors in order give
 * back the pages of vectors already read, in steps of at least a mebibyte, while every later
 * vector keeps its values.
 */
#include "quillbax/infer/backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace quillbax::infer {

namespace {
// Merges several lambdas into one callable whose operator() overloads are all of theirs, so
// std::visit calls the lambda taking the active case.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide: lets Overloaded{...} be built from lambdas without naming their types.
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
            // The literal is wrapped in std::string because adding the char-pointer result of the
            // conditional to a bare literal would not compile.
            return std::string("inference backend error (retryable=") +
                   (e.retryable ? "true" : "false") + "): " + e.message;
          },
      },
      case_);
}

// The vectors live in an anonymous private mapping of their own, so that
// release_before can hand pages back (the kernel supplies zeros if they are
// ever touched again) and the destructor returns the whole at once.
Result<Embeddings> Embeddings::zeros(size_t count, size_t dim) {
  const auto describe = [&] {
    return std::to_string(count) + " vectors of " + std::to_string(dim) + " floats";
  };
  // Rejects count * dim * 4 > SIZE_MAX without forming the product, which could wrap. dim 0 is
  // skipped to avoid dividing by zero. For example, count SIZE_MAX/2 with dim 384 far exceeds
  // SIZE_MAX/4/384.
  if (dim != 0 && count > std::numeric_limits<size_t>::max() / sizeof(float) / dim)
    return Err("too large: " + describe());
  const size_t bytes = count * dim * sizeof(float);
  // A zero count or dim maps nothing but still records both, so size() reports count. mapped_ 0
  // makes the destructor and release_before do nothing.
  if (bytes == 0) return Embeddings(nullptr, count, dim, 0);
  // Anonymous pages come from the kernel already zeroed, which is what makes the result all zeros
  // without writing it.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Err("out of memory for " + describe());
  return Embeddings(static_cast<float*>(p), count, dim, bytes);
}

Embeddings::Embeddings(float* data, size_t count, size_t dim, size_t mapped)
    : data_(data), count_(count), dim_(dim), mapped_(mapped) {}

Embeddings::Embeddings(Embeddings&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      dim_(std::exchange(other.dim_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      released_(std::exchange(other.released_, 0)) {}

Embeddings& Embeddings::operator=(Embeddings&& other) noexcept {
  if (this != &other) {
    // Moving the current contents into `old` makes its destructor unmap the previous mapping at
    // scope end. Without the self check, self-assignment would hand the mapping to `old` and then
    // copy back the zeros left behind.
    Embeddings old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    count_ = std::exchange(other.count_, 0);
    dim_ = std::exchange(other.dim_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

Embeddings::~Embeddings() {
  if (mapped_ != 0) ::munmap(data_, mapped_);
}

void Embeddings::release_before(size_t i) {
  if (mapped_ == 0) return;
  constexpr size_t kStep = size_t{1} << 20;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Byte offset of vector min(i, count), rounded down to a page, so a page shared with vector i is
  // never released. With dim 1000 and 4096-byte pages, i = 300 gives 1,200,000 bytes, which rounds
  // to 292 pages = 1,196,032 bytes.
  const size_t end = std::min(i, count_) * dim_ * sizeof(float) / page * page;
  // Nothing is done when the boundary has not moved past what was already released, or when the
  // new range is under kStep. The exception is i reaching count, where the remainder goes back
  // however small it is.
  if (end <= released_ || (end - released_ < kStep && i < count_)) return;
  // The mapping is ours alone; advice on its own pages cannot fail here.
  ::madvise(reinterpret_cast<char*>(data_) + released_, end - released_, MADV_DONTNEED);
  // released_ only grows, so each later call advises just the range beyond it.
  released_ = end;
}

}  // namespace quillbax::infer
