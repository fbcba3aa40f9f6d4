/*
 * Checks Tensor's size arithmetic, its zero-filled 64-byte-aligned storage, the checked factories
 * with their error text, and copy, move and reshape.
 */
#include "quillbax/tensor/tensor.h"

#include <gtest/gtest.h>

namespace quillbax::nn {
namespace {

TEST(Tensor, ShapeAndAlignment) {
  Tensor t({2, 3, 5});
  EXPECT_EQ(t.numel(), 30u);
  // rows multiplies every dimension but the last: 2 × 3 = 6.
  EXPECT_EQ(t.rows(), 6u);
  EXPECT_EQ(t.cols(), 5u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 64, 0u);
  for (float v : t.values()) EXPECT_EQ(v, 0.0f);
}

TEST(Tensor, CheckedSizes) {
  // 2^40 × 2^40 = 2^80 elements cannot fit in 64 bits.
  auto r = Tensor::zeros({size_t{1} << 40, size_t{1} << 40});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tensor shape [1099511627776, 1099511627776] is too large");
  auto f = Tensor::from({2, 2}, std::vector<float>{1, 2, 3});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "shape [2, 2] holds 4 elements, got 3");
}

TEST(Tensor, CopyMoveReshape) {
  auto t = Tensor::from({2, 2}, std::vector<float>{1, 2, 3, 4}).value();
  // A copy has its own storage, so writing c leaves t unchanged.
  Tensor c = t;
  c.data()[0] = 9;
  EXPECT_EQ(t.data()[0], 1.0f);
  Tensor m = std::move(c);
  EXPECT_EQ(m.data()[0], 9.0f);
  auto r = std::move(m).reshape({4});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->shape(), (std::vector<size_t>{4}));
  auto bad = Tensor({2, 2}).reshape({5});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cannot reshape [2, 2] to [5]");
}

}  // namespace
}  // namespace quillbax::nn
