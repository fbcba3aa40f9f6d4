#include "quillbax/infer/debug_sink.h"

#include <gtest/gtest.h>

namespace quillbax::infer {
namespace {

TEST(GlobalSink, StartsAsNoopSink) {
  auto sink = global_sink();
  ASSERT_NE(dynamic_cast<NoopSink*>(sink.get()), nullptr);
  EXPECT_FALSE(sink->enabled());
}

}  // namespace
}  // namespace quillbax::infer
