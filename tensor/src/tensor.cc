/*
 * Dense float tensors whose storage is one zero-filled buffer aligned to 64 bytes, freed with
 * std::free. Every shape is first checked by checked_numel, so the element count and the rounded
 * byte size cannot overflow. The shape constructor throws std::bad_alloc on failure, and zeros and
 * from turn that into an error result. A copy gets a new buffer. A move leaves the source as shape
 * {0} with no data. reshape consumes the tensor and hands back the same buffer under a new shape.
 */
#include "quillbax/tensor/tensor.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace quillbax::nn {
namespace {

constexpr size_t kAlign = 64;

float* allocate(size_t n) {
  if (n == 0) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, so round up: 10 floats are 40
  // bytes, which become 64.
  size_t bytes = (n * sizeof(float) + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, bytes);
  if (p == nullptr) throw std::bad_alloc();
  // The whole rounded buffer is zeroed, tail padding included, so zeros needs no second pass.
  std::memset(p, 0, bytes);
  return static_cast<float*>(p);
}

}  // namespace

Result<size_t> checked_numel(const std::vector<size_t>& shape) {
  // A zero dimension makes the count 0 before any product is formed, so [0, huge, huge] is
  // accepted as empty.
  for (size_t d : shape)
    if (d == 0) return size_t{0};
  size_t n = 1;
  for (size_t d : shape) {
    // n * d overflows exactly when n > max / d, so the test runs before the multiply.
    if (d != 0 && n > std::numeric_limits<size_t>::max() / d) {
      return Err("tensor shape " + format_shape(shape) + " is too large");
    }
    n *= d;
  }
  // Leave room for the byte size and the rounding up to the alignment.
  if (n > (std::numeric_limits<size_t>::max() - kAlign) / sizeof(float)) {
    return Err("tensor shape " + format_shape(shape) + " is too large");
  }
  return n;
}

std::string format_shape(const std::vector<size_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

void Tensor::Free::operator()(float* p) const noexcept { std::free(p); }

// The default tensor has one dimension of length 0 and a null buffer, the same state a moved-from
// tensor is left in.
Tensor::Tensor() : shape_{0}, numel_(0) {}

Tensor::Tensor(std::vector<size_t> shape) : shape_(std::move(shape)) {
  auto n = checked_numel(shape_);
  // Overflow is reported like an allocation failure, which zeros catches and reports as an error.
  if (!n.ok()) throw std::bad_alloc();
  numel_ = *n;
  data_.reset(allocate(numel_));
}

Result<Tensor> Tensor::zeros(std::vector<size_t> shape) {
  // The shape is checked first, so an overflowing shape gets the "too large" text and not the
  // out-of-memory one.
  QB_ASSIGN_OR_RETURN(size_t n, checked_numel(shape));
  (void)n;
  try {
    return Tensor(std::move(shape));
  } catch (const std::bad_alloc&) {
    return Err("out of memory allocating a tensor of shape " + format_shape(shape));
  }
}

Result<Tensor> Tensor::from(std::vector<size_t> shape, std::span<const float> values) {
  QB_ASSIGN_OR_RETURN(size_t n, checked_numel(shape));
  if (n != values.size()) {
    return Err("shape " + format_shape(shape) + " holds " + std::to_string(n) + " elements, got " +
               std::to_string(values.size()));
  }
  QB_ASSIGN_OR_RETURN(Tensor t, zeros(std::move(shape)));
  // With n == 0 the buffer is null, so the copy is skipped.
  if (n > 0) std::memcpy(t.data(), values.data(), n * sizeof(float));
  return t;
}

Tensor::Tensor(const Tensor& other) : shape_(other.shape_), numel_(other.numel_), data_(allocate(other.numel_)) {
  if (numel_ > 0) std::memcpy(data_.get(), other.data_.get(), numel_ * sizeof(float));
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this != &other) {
    // The new buffer is allocated before anything is replaced, so a throwing allocation leaves
    // *this as it was.
    Tensor copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Tensor::Tensor(Tensor&& other) noexcept
    : shape_(std::move(other.shape_)), numel_(other.numel_), data_(std::move(other.data_)) {
  other.shape_ = {0};
  other.numel_ = 0;
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    shape_ = std::move(other.shape_);
    numel_ = other.numel_;
    data_ = std::move(other.data_);
    other.shape_ = {0};
    other.numel_ = 0;
  }
  return *this;
}

Tensor::~Tensor() = default;

// Callable only on an rvalue. The element count must stay the same: [2, 6] can become [3, 4] but
// not [3, 5].
Result<Tensor> Tensor::reshape(std::vector<size_t> shape) && {
  QB_ASSIGN_OR_RETURN(size_t n, checked_numel(shape));
  if (n != numel_) {
    return Err("cannot reshape " + format_shape(shape_) + " to " + format_shape(shape));
  }
  shape_ = std::move(shape);
  return std::move(*this);
}

}  // namespace quillbax::nn
