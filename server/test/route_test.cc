/*
 * Checks how route maps request paths to methods. A path must name the service and method exactly,
 * with one leading slash and the same letter case, and a query part after '?' is ignored.
 * Everything else maps to kUnknown.
 */
#include <gtest/gtest.h>

#include "quillbax/server/adapter.h"

namespace quillbax::server {
namespace {

TEST(Route, PathsAreMatchedWholeAndCaseSensitively) {
  struct Case {
    const char* path;
    Method method;
  };
  const Case cases[] = {
      {"/quillbax.v1.InferenceService/Embed", Method::kEmbed},
      {"/quillbax.v1.InferenceService/Rerank", Method::kRerank},
      {"/quillbax.v1.InferenceService/GetCapabilities", Method::kGetCapabilities},
      {"/quillbax.v1.InferenceService/Embed?x=1", Method::kEmbed},
      {"/quillbax.v1.InferenceService/Rerank?", Method::kRerank},
      {"/quillbax.v1.InferenceService/embed", Method::kUnknown},
      {"/quillbax.v1.InferenceService/Embed/", Method::kUnknown},
      {"/quillbax.v1.InferenceService/Embe", Method::kUnknown},
      {"/quillbax.v1.InferenceService/EmbedX", Method::kUnknown},
      {"/quillbax.v1.InferenceService/", Method::kUnknown},
      {"/quillbax.v1.inferenceservice/Embed", Method::kUnknown},
      {"/other.Service/Embed", Method::kUnknown},
      {"quillbax.v1.InferenceService/Embed", Method::kUnknown},
      {"//quillbax.v1.InferenceService/Embed", Method::kUnknown},
      {"", Method::kUnknown},
      {"/", Method::kUnknown},
      {"?/quillbax.v1.InferenceService/Embed", Method::kUnknown},
  };
  // The failing path is streamed into the message, so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(route(c.path), c.method) << c.path;
}

}  // namespace
}  // namespace quillbax::server
