// config.json reading: the typed BERT config parse and the loaders'
// architecture check, on the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillbax/infer/local/bert_config.h"
#include "quillbax/infer/local/encoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = quillbax::infer::parse_bert_config(text);
  (void)cfg;
  auto emb = quillbax::infer::validate_architecture(text, "local embedder", "org/model");
  (void)emb;
  auto rr = quillbax::infer::validate_architecture(text, "local reranker", "org/model");
  (void)rr;
  return 0;
}
