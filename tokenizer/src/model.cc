/*
 * Builds the sub-word model from its JSON object and passes each call on to whichever of
 * WordPiece, BPE or Unigram it holds. The alternative chosen by from_json is never changed
 * afterwards. token_to_id and vocab_size dispatch through std::visit. tokenize picks the
 * alternative by hand, because each model uses a different part of the shared Scratch.
 */
#include "model.h"

#include "json_util.h"

namespace quillbax::tok::detail {

Result<Model> Model::from_json(const json& value) {
  if (!value.is_object()) return Err("model is not an object");
  const json* type = json_util::find(value, "type");
  // With neither a 'type' nor a 'merges' field, the model is WordPiece.
  enum class Kind { kWordPiece, kBpe, kUnigram } kind = Kind::kWordPiece;
  if (type != nullptr) {
    if (!type->is_string()) return Err("model 'type' is not a string");
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "BPE") {
      kind = Kind::kBpe;
    } else if (name == "Unigram") {
      kind = Kind::kUnigram;
    } else if (name != "WordPiece") {
      return Err("unsupported model type '" + name + "'");
    }
  } else if (json_util::find(value, "merges") != nullptr) {
    kind = Kind::kBpe;
  }
  Model m;
  if (kind == Kind::kBpe) {
    QB_ASSIGN_OR_RETURN(m.impl_, Bpe::from_json(value));
  } else if (kind == Kind::kUnigram) {
    QB_ASSIGN_OR_RETURN(m.impl_, Unigram::from_json(value));
  } else {
    QB_ASSIGN_OR_RETURN(m.impl_, WordPiece::from_json(value));
  }
  return m;
}

std::optional<uint32_t> Model::token_to_id(std::string_view token) const {
  return std::visit([&](const auto& model) { return model.token_to_id(token); }, impl_);
}

std::size_t Model::vocab_size() const {
  return std::visit([](const auto& model) { return model.vocab_size(); }, impl_);
}

Status Model::tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const {
  if (const auto* bpe = std::get_if<Bpe>(&impl_)) return bpe->tokenize(word, ids, s.bpe);
  if (const auto* unigram = std::get_if<Unigram>(&impl_)) return unigram->tokenize(word, ids, s.unigram);
  // Reached only when the variant holds neither Bpe nor Unigram; WordPiece takes the utf8 and
  // bounds buffers of Scratch rather than a scratch struct of its own.
  return std::get<WordPiece>(impl_).tokenize(word, ids, s.utf8, s.bounds);
}

}  // namespace quillbax::tok::detail
