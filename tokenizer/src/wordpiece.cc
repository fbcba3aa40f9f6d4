/*
 * Loads a WordPiece model from JSON and splits words greedily, longest match first. from_json
 * checks the model type, reads the unknown token, the continuing prefix, the per-word character
 * limit and the vocabulary, then builds continuation_ with the prefix stripped, so tokenize can
 * look up raw suffix bytes. tokenize encodes the word to UTF-8 with character boundary offsets; if
 * the word is too long or any position finds no match, all of that word's ids are replaced by the
 * single unknown id.
 */
#include "components.h"
#include "json_util.h"
#include "unicode.h"

namespace quillbax::tok::detail {

using json_util::find;

Result<WordPiece> WordPiece::from_json(const json& value) {
  if (!value.is_object()) return Err("model is not an object");
  const json* type = find(value, "type");
  if (type != nullptr) {
    if (!type->is_string()) return Err("model 'type' is not a string");
    if (type->get<std::string>() != "WordPiece")
      return Err("unsupported model type '" + type->get<std::string>() + "'");
  } else if (find(value, "merges") != nullptr) {
    // Older files leave the type out; a merge list makes it a BPE model.
    return Err("unsupported model type 'BPE'");
  }
  WordPiece wp;
  QB_ASSIGN_OR_RETURN(wp.unk_token_, json_util::get_string(value, "model", "unk_token"));
  QB_ASSIGN_OR_RETURN(std::string prefix, json_util::get_string(value, "model", "continuing_subword_prefix", "##"));
  QB_ASSIGN_OR_RETURN(uint64_t max_chars,
                      json_util::get_unsigned(value, "model", "max_input_chars_per_word", 100));
  wp.max_input_chars_per_word_ = static_cast<std::size_t>(max_chars);
  const json* vocab = find(value, "vocab");
  if (vocab == nullptr) return Err("missing field 'model.vocab'");
  if (!vocab->is_object()) return Err("field 'model.vocab' is not an object");
  wp.vocab_.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    QB_ASSIGN_OR_RETURN(uint64_t id, json_util::as_unsigned(it.value(), "model.vocab." + it.key(), json_util::kMaxId));
    wp.vocab_.insert_or_assign(it.key(), static_cast<uint32_t>(id));
  }
  // An empty prefix makes continuation lookups use the whole vocabulary.
  if (prefix.empty()) {
    wp.continuation_ = wp.vocab_;
  } else {
    // Only tokens strictly longer than the prefix count, so a bare "##" is left out; e.g. "##ing"
    // with id 7 gives continuation "ing" with id 7.
    for (const auto& [token, id] : wp.vocab_)
      if (token.size() > prefix.size() && token.compare(0, prefix.size(), prefix) == 0)
        wp.continuation_.emplace(token.substr(prefix.size()), id);
  }
  // A missing unknown token is not a load error; tokenize fails only when a word actually needs
  // it.
  wp.unk_id_ = wp.token_to_id(wp.unk_token_);
  return wp;
}

std::optional<uint32_t> WordPiece::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

Status WordPiece::tokenize(std::u32string_view word, std::vector<uint32_t>& ids, std::string& scratch,
                           std::vector<std::size_t>& bounds) const {
  const std::size_t n = word.size();
  const std::size_t first = ids.size();
  // The limit counts code points, not bytes; a longer word skips splitting and becomes the unknown
  // id.
  bool bad = n > max_input_chars_per_word_;
  if (!bad) {
    scratch.clear();
    bounds.clear();
    for (char32_t c : word) {
      // bounds[k] is the byte offset of character k, with n + 1 entries in all, so substrings
      // always cut on character boundaries.
      bounds.push_back(scratch.size());
      unicode::append_utf8(c, scratch);
    }
    bounds.push_back(scratch.size());
    // Greedy: the longest vocabulary entry at each position; a position
    // past the first looks among the continuation entries.
    std::size_t start = 0;
    while (start < n) {
      const Map& map = start == 0 ? vocab_ : continuation_;
      // Shrinks `end` one character at a time. With "play" and "##ing", "playing" first matches
      // "play" (end 4), then "ing" in continuation_.
      std::size_t end = n;
      bool found = false;
      while (start < end) {
        auto it = map.find(std::string_view(scratch).substr(bounds[start], bounds[end] - bounds[start]));
        if (it != map.end()) {
          ids.push_back(it->second);
          found = true;
          break;
        }
        --end;
      }
      if (!found) {
        bad = true;
        break;
      }
      start = end;
    }
  }
  if (bad) {
    // Drops any pieces this word already appended, keeping earlier words' ids.
    ids.resize(first);
    if (!unk_id_) return Err("WordPiece: the unknown token '" + unk_token_ + "' is not in the vocabulary");
    ids.push_back(*unk_id_);
  }
  return Ok();
}

}  // namespace quillbax::tok::detail
