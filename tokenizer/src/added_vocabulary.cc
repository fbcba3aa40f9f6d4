/*
 * Builds the added-token table from a tokenizer.json added_tokens list and splits text around
 * those tokens. from_json assigns each token an id, normalizes its content if the token asks for
 * it, and drops tokens whose content is empty. Each kept token is indexed by its first code point
 * in the normalized or the raw match set, longest first. split scans text with one of those sets
 * for the leftmost, longest match. It emits pieces in order, gaps without an id and matches with
 * their token's id, covering the whole text.
 */
#include <algorithm>

#include "components.h"
#include "json_util.h"
#include "model.h"
#include "unicode.h"

namespace quillbax::tok::detail {

namespace u = unicode;
using json_util::get_bool;

Result<AddedVocabulary> AddedVocabulary::from_json(const json& value, const Model& model,
                                                   const Normalizer& normalizer) {
  AddedVocabulary av;
  if (value.is_null()) return av;
  if (!value.is_array()) return Err("field 'added_tokens' is not a list");
  // Ids as the reference assigns them: a token the model knows keeps the
  // model's id, a repeated token its first id, and a new one the next id
  // after the vocabulary and the added tokens so far (the file's "id" is
  // not consulted for it).
  std::unordered_map<std::u32string, uint32_t> assigned;
  // Largest id handed out so far; empty until the first token.
  std::optional<uint32_t> max_assigned;
  const auto vocab_size = static_cast<uint32_t>(model.vocab_size());
  for (const json& item : value) {
    if (!item.is_object()) return Err("an entry of 'added_tokens' is not an object");
    QB_ASSIGN_OR_RETURN(std::string content, json_util::get_string(item, "added_tokens[]", "content"));
    Token t;
    QB_TRY(json_util::get_unsigned(item, "added_tokens[]", "id", std::nullopt, json_util::kMaxId));
    QB_ASSIGN_OR_RETURN(t.single_word, get_bool(item, "added_tokens[]", "single_word", false));
    QB_ASSIGN_OR_RETURN(t.lstrip, get_bool(item, "added_tokens[]", "lstrip", false));
    QB_ASSIGN_OR_RETURN(t.rstrip, get_bool(item, "added_tokens[]", "rstrip", false));
    QB_ASSIGN_OR_RETURN(t.special, get_bool(item, "added_tokens[]", "special", false));
    // A token is normalized by default unless it is special.
    QB_ASSIGN_OR_RETURN(t.normalized, get_bool(item, "added_tokens[]", "normalized", !t.special));
    // decode_utf8 yields npos only when the whole string decodes.
    if (u::decode_utf8(content, t.content) != std::string_view::npos)
      return Err("added token content is not valid UTF-8");
    if (auto it = assigned.find(t.content); it != assigned.end()) {
      t.id = it->second;
    } else if (auto id = model.token_to_id(content)) {
      t.id = *id;
    } else if (!max_assigned) {
      t.id = vocab_size;
    } else if (*max_assigned >= vocab_size || vocab_size == 0) {
      if (*max_assigned == json_util::kMaxId) return Err("too many added tokens");
      t.id = *max_assigned + 1;
    } else {
      t.id = vocab_size;
    }
    assigned.emplace(t.content, t.id);
    max_assigned = std::max(max_assigned.value_or(0), t.id);
    // Normalizing comes after the id lookup, so ids are found by the raw content, while matching
    // uses the normalized content.
    if (t.normalized) QB_TRY(normalizer.normalize(t.content));
    // A token that normalizes to nothing still used up an id, but it is not kept, so every stored
    // content has a first code point to index by.
    if (t.content.empty()) continue;
    av.tokens_.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < av.tokens_.size(); ++i) {
    const Token& t = av.tokens_[i];
    (t.normalized ? av.normalized_ : av.raw_).by_first[t.content[0]].push_back(i);
  }
  for (MatchSet* set : {&av.raw_, &av.normalized_}) {
    for (auto& [first, list] : set->by_first) {
      // Longest first; among equals the earlier token wins.
      std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
        return av.tokens_[a].content.size() > av.tokens_[b].content.size();
      });
    }
  }
  return av;
}

void AddedVocabulary::split(std::u32string_view text, bool normalized, std::vector<Piece>& pieces) const {
  const MatchSet& set = normalized ? normalized_ : raw_;
  if (set.by_first.empty() || text.empty()) {
    pieces.push_back({0, text.size(), std::nullopt});
    return;
  }
  const std::size_t n = text.size();
  std::size_t done = 0;  // end of the last piece emitted
  std::size_t pos = 0;   // where the search for the next match resumes
  while (pos < n) {
    // Leftmost match, longest at that position.
    const Token* match = nullptr;
    std::size_t start = pos;
    // The loop breaks on a match before ++start, so start stays at the match's first code point.
    for (; start < n && match == nullptr; ++start) {
      auto it = set.by_first.find(text[start]);
      if (it == set.by_first.end()) continue;
      for (std::size_t idx : it->second) {
        const Token& t = tokens_[idx];
        if (text.substr(start).starts_with(t.content)) {
          match = &t;
          break;
        }
      }
      if (match != nullptr) break;
    }
    if (match == nullptr) break;
    std::size_t stop = start + match->content.size();
    pos = stop;
    if (match->single_word) {
      const bool space_before = start == 0 || !u::has(text[start - 1], u::kWordChar);
      const bool space_after = stop == n || !u::has(text[stop], u::kWordChar);
      // A rejected match still moves pos past itself, and its text stays in the pending gap
      // because done is unchanged.
      if (!space_before || !space_after) continue;
    }
    if (match->lstrip) {
      std::size_t s = start;
      while (s > 0 && u::has(text[s - 1], u::kWhitespace)) --s;
      // Clamping to done keeps lstrip from taking back whitespace that an earlier piece already
      // covers.
      start = std::max(s, done);
    }
    if (match->rstrip) {
      while (stop < n && u::has(text[stop], u::kWhitespace)) ++stop;
    }
    if (done < start) pieces.push_back({done, start, std::nullopt});
    pieces.push_back({start, stop, match->id});
    done = stop;
  }
  // Whatever follows the last match becomes a final piece without an id; with no match at all,
  // that piece is the whole text.
  if (done != n) pieces.push_back({done, n, std::nullopt});
}

}  // namespace quillbax::tok::detail
