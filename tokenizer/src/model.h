// The tokenizer.json "model": the sub-word algorithm that turns one
// pre-tokenized word into ids. Its "type" names it; older files leave the
// type out, and a merge list then makes the model BPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bpe.h"
#include "components.h"
#include "unigram.h"

namespace quillbax::tok::detail {

class Model {
 public:
  static Result<Model> from_json(const json& value);

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const;

  // Buffers reused between words.
  struct Scratch {
    std::string utf8;
    std::vector<std::size_t> bounds;
    Bpe::Scratch bpe;
    Unigram::Scratch unigram;
  };

  // Appends the ids of one word.
  Status tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const;

 private:
  std::variant<WordPiece, Bpe, Unigram> impl_;
};

}  // namespace quillbax::tok::detail
