// Tensor: a dense, row-major float32 array that owns its memory.
//
// The storage is one 64-byte-aligned block (cache line and AVX-512 vector
// size), zero-filled at construction. A Tensor is a value: copying it copies
// the elements, moving it moves the block. Shapes of any rank are allowed;
// a rank-0 tensor holds one element.
//
// Thread safety: like any value type. Concurrent const access is safe;
// anything else needs external synchronisation.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillbax/result.h"

namespace quillbax::nn {

// Product of the dimensions, or an error when it does not fit in size_t
// (or when the byte size of a float32 tensor of that shape would not).
Result<size_t> checked_numel(const std::vector<size_t>& shape);

// "[2, 3, 4]": how shapes appear in error messages.
std::string format_shape(const std::vector<size_t>& shape);

class Tensor {
 public:
  // Empty tensor: shape [0], no elements.
  Tensor();
  // Zero-filled tensor of the given shape.
  // REQUIRES: checked_numel(shape) succeeds (use Tensor::zeros for sizes
  // that come from outside the program). Throws std::bad_alloc when out of
  // memory, like any container.
  explicit Tensor(std::vector<size_t> shape);

  // Checked construction: an error for overflowing sizes or failed allocation.
  static Result<Tensor> zeros(std::vector<size_t> shape);
  // A tensor of the given shape holding a copy of `values`.
  // Error when values.size() differs from the shape's element count.
  static Result<Tensor> from(std::vector<size_t> shape, std::span<const float> values);

  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor();

  const std::vector<size_t>& shape() const { return shape_; }
  size_t rank() const { return shape_.size(); }
  // REQUIRES: i < rank().
  size_t dim(size_t i) const { return shape_[i]; }
  size_t numel() const { return numel_; }

  // Viewed as a matrix: cols() is the last dimension (1 for rank 0), rows()
  // the product of the others.
  size_t cols() const { return shape_.empty() ? 1 : shape_.back(); }
  size_t rows() const { return cols() == 0 ? 0 : numel_ / cols(); }

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::span<float> values() { return {data_.get(), numel_}; }
  std::span<const float> values() const { return {data_.get(), numel_}; }
  // Row i of the matrix view. REQUIRES: i < rows().
  std::span<float> row(size_t i) { return {data_.get() + i * cols(), cols()}; }
  std::span<const float> row(size_t i) const { return {data_.get() + i * cols(), cols()}; }

  // Same elements, new shape with the same element count; error otherwise.
  Result<Tensor> reshape(std::vector<size_t> shape) &&;

 private:
  struct Free {
    void operator()(float* p) const noexcept;
  };
  std::vector<size_t> shape_;
  size_t numel_ = 0;
  std::unique_ptr<float[], Free> data_;
};

}  // namespace quillbax::nn
