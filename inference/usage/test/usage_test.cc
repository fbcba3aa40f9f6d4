#include "quillbax/infer/usage.h"

#include <gtest/gtest.h>

namespace quillbax::infer {
namespace {

TEST(Usage, RecordsALocalEmbedCall) {
  LlmUsageRegistry reg;
  reg.record("local", "thenlper/gte-small", "embedder", LlmCallKind::Embed, 10, 0, std::nullopt,
             true, std::nullopt, 5);
  auto row = reg.row({"local", "thenlper/gte-small", "embedder", LlmCallKind::Embed});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->calls, 1u);
  EXPECT_EQ(row->cost_source, CostSource::Free);
}

}  // namespace
}  // namespace quillbax::infer
