#include "quillbax/tensor/bert.h"

namespace quillbax::nn {

struct BertModel::Layer {};

BertModel::BertModel(BertConfig cfg, Tensor word, Tensor position, Tensor token_type, Tensor ln_w, Tensor ln_b,
                     std::vector<Layer> layers)
    : cfg_(std::move(cfg)),
      word_(std::move(word)),
      position_(std::move(position)),
      token_type_(std::move(token_type)),
      emb_ln_w_(std::move(ln_w)),
      emb_ln_b_(std::move(ln_b)),
      layers_(std::move(layers)) {}
BertModel::~BertModel() = default;

Result<Linear> Linear::load(const WeightLookup&, size_t, size_t) { return Err(std::string("not implemented yet")); }
Result<Linear> Linear::from(Tensor, Tensor) { return Err(std::string("not implemented yet")); }
Result<Tensor> Linear::forward(const Tensor&) const { return Err(std::string("not implemented yet")); }

Result<std::shared_ptr<const BertModel>> BertModel::load(const BertConfig&, const WeightLookup&) {
  return Err(std::string("not implemented yet"));
}

Result<Tensor> BertModel::forward(std::span<const uint32_t>, std::span<const uint32_t>, std::span<const uint32_t>,
                                  size_t, size_t) const {
  return Err(std::string("not implemented yet"));
}

}  // namespace quillbax::nn
