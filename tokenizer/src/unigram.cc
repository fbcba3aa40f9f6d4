/*
 * Loads a Unigram vocabulary from JSON into parallel piece and score arrays plus a piece-to-id
 * map, builds a byte trie over the pieces, and tokenizes a word by best-total-score search over
 * its UTF-8 bytes. from_json fills pieces_, scores_ and ids_, derives the unknown score, unknown
 * id and byte-fallback ids, and only then calls build_trie, which reads ids_. tokenize walks the
 * trie from each character start, keeps the best path to every byte offset in the caller's
 * Scratch, backtracks from the end, and then resolves runs of unknown pieces.
 */
#include "unigram.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <numeric>

#include "json_util.h"
#include "unicode.h"

namespace quillbax::tok::detail {

namespace {

// What an unknown character costs beyond the least likely piece.
constexpr double kUnknownPenalty = 10.0;

// Decides by the lead byte alone; any byte that is not a 1-to-3-byte lead, including a
// continuation byte, counts as 4.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

Result<Unigram> Unigram::from_json(const nlohmann::json& value) {
  using json_util::find;
  Unigram u;
  const nlohmann::json* vocab = find(value, "vocab");
  if (vocab == nullptr) return Err(std::string("missing field 'model.vocab'"));
  if (!vocab->is_array()) return Err(std::string("field 'model.vocab' is not a list of [piece, score] pairs"));
  if (vocab->size() > json_util::kMaxId) return Err(std::string("field 'model.vocab' is too large"));
  u.pieces_.reserve(vocab->size());
  u.scores_.reserve(vocab->size());
  u.ids_.reserve(vocab->size());
  double min_score = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const nlohmann::json& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return Err("entry " + std::to_string(i) + " of 'model.vocab' is not a [piece, score] pair");
    u.pieces_.push_back(entry[0].get<std::string>());
    const double score = entry[1].get<double>();
    u.scores_.push_back(score);
    // A repeated piece keeps both entries in pieces_ and scores_, but ids_ ends up with its last
    // index.
    u.ids_.insert_or_assign(u.pieces_.back(), static_cast<uint32_t>(i));
    min_score = std::min(min_score, score);
  }
  // E.g. a lowest score of -12.5 makes an unknown character cost -22.5.
  u.unk_score_ = min_score - kUnknownPenalty;
  if (const nlohmann::json* unk = find(value, "unk_id"); unk != nullptr && !unk->is_null()) {
    QB_ASSIGN_OR_RETURN(uint64_t id, json_util::as_unsigned(*unk, "model.unk_id", json_util::kMaxId));
    if (u.pieces_.empty()) return Err(std::string("Unigram: the vocabulary is empty but 'unk_id' names a piece"));
    if (id >= u.pieces_.size())
      return Err("Unigram: 'unk_id' " + std::to_string(id) + " is outside the vocabulary of " +
                 std::to_string(u.pieces_.size()) + " pieces");
    u.unk_id_ = static_cast<uint32_t>(id);
  }
  QB_ASSIGN_OR_RETURN(u.byte_fallback_, json_util::get_bool(value, "model", "byte_fallback", false));
  // Looks up "<0x00>" through "<0xFF>", e.g. byte 0xE9 becomes "<0xE9>"; bytes without such a
  // piece stay nullopt.
  for (int b = 0; b < 256; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    u.byte_ids_[b] = u.token_to_id(name);
  }
  // Must come after ids_ is complete, because trie nodes take their ids from it.
  u.build_trie();
  return u;
}

void Unigram::build_trie() {
  // Pieces in byte order, so that every node's children arrive sorted.
  std::vector<uint32_t> order(pieces_.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorting puts pieces with a shared prefix next to each other. So a node's matching child, if
  // any, is always its last one, and labels arrive in ascending byte order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return pieces_[a] < pieces_[b]; });
  std::vector<std::vector<std::pair<unsigned char, uint32_t>>> children(1);
  std::vector<int32_t> ids(1, -1);
  for (uint32_t index : order) {
    const std::string& piece = pieces_[index];
    if (piece.empty()) continue;  // never matched
    uint32_t node = 0;
    for (char ch : piece) {
      const auto c = static_cast<unsigned char>(ch);
      auto& list = children[node];
      // E.g. after "ab", the piece "abc" reuses the 'a' and 'b' edges and only appends a 'c'
      // child.
      if (list.empty() || list.back().first != c) {
        list.emplace_back(c, static_cast<uint32_t>(children.size()));
        children.emplace_back();
        ids.push_back(-1);
      }
      node = children[node].back().second;
    }
    // Takes the id from ids_, not `index`, so a repeated piece gets the same id that token_to_id
    // gives.
    ids[node] = static_cast<int32_t>(ids_.find(piece)->second);
  }
  nodes_.resize(children.size());
  for (std::size_t n = 0; n < children.size(); ++n) {
    nodes_[n].first = static_cast<uint32_t>(labels_.size());
    // A node has at most 256 distinct byte labels, so the count fits in 16 bits.
    nodes_[n].count = static_cast<uint16_t>(children[n].size());
    nodes_[n].id = ids[n];
    for (auto [label, target] : children[n]) {
      labels_.push_back(label);
      targets_.push_back(target);
    }
  }
  // Node 0 is never a child target, so a 0 in root_ means no edge.
  for (auto [label, target] : children[0]) root_[label] = target;
}

uint32_t Unigram::child(uint32_t node, unsigned char label) const {
  if (node == 0) return root_[label];
  const TrieNode& n = nodes_[node];
  const unsigned char* begin = labels_.data() + n.first;
  const unsigned char* end = begin + n.count;
  // Linear scan for up to 8 edges, binary search above that; both rely on the labels being sorted.
  const unsigned char* it = n.count <= 8 ? std::find(begin, end, label) : std::lower_bound(begin, end, label);
  if (it == end || *it != label) return 0;
  return targets_[n.first + static_cast<std::size_t>(it - begin)];
}

std::optional<uint32_t> Unigram::token_to_id(std::string_view token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

Status Unigram::tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const {
  if (word.empty()) return Ok();
  s.utf8.clear();
  for (char32_t c : word) unicode::append_utf8(c, s.utf8);
  const std::string& text = s.utf8;
  const std::size_t n = text.size();
  // best[i] is the best path over the first i bytes. best[0] is never reached but has score 0,
  // which serves as the base for the first character.
  s.best.assign(n + 1, Node{});
  auto offer = [](Node& target, double score, std::size_t start, uint32_t id) {
    // Strict greater-than: on equal scores the first offer stays, which is what gives earlier and
    // shorter pieces the tie.
    if (!target.reached || score > target.score) target = {score, static_cast<uint32_t>(start), id, true};
  };
  for (std::size_t start = 0; start < n;) {
    const double base = s.best[start].score;
    const std::size_t char_len = utf8_length(static_cast<unsigned char>(text[start]));
    bool single = false;  // a piece covers exactly this character
    uint32_t node = 0;
    for (std::size_t pos = start; pos < n; ++pos) {
      node = child(node, static_cast<unsigned char>(text[pos]));
      if (node == 0) break;
      const int32_t id = nodes_[node].id;
      if (id < 0) continue;
      offer(s.best[pos + 1], scores_[static_cast<std::size_t>(id)] + base, start, static_cast<uint32_t>(id));
      if (pos + 1 - start == char_len) single = true;
    }
    // The unknown id is offered only when no piece spans exactly this character. Every character
    // boundary therefore gets reached, and each backtrack step lands on an earlier boundary.
    if (!single) {
      if (!unk_id_) return Err(std::string("Unigram: an unknown character and no 'unk_id' in the model"));
      offer(s.best[start + char_len], unk_score_ + base, start, *unk_id_);
    }
    start += char_len;
  }
  // The best path, back to front, as piece end offsets.
  s.ends.clear();
  // Follows each node's start back to 0, collecting piece end offsets last to first.
  for (std::size_t end = n; end > 0; end = s.best[end].start) s.ends.push_back(static_cast<uint32_t>(end));
  std::size_t start = 0;
  for (std::size_t k = s.ends.size(); k-- > 0;) {
    const std::size_t end = s.ends[k];
    const uint32_t id = s.best[end].id;
    if (!unk_id_ || id != *unk_id_) {
      ids.push_back(id);
      start = end;
      continue;
    }
    // Unknown pieces next to each other become one token.
    std::size_t stop = end;
    while (k > 0 && s.best[s.ends[k - 1]].id == *unk_id_) stop = s.ends[--k];
    const std::string_view fused = std::string_view(text).substr(start, stop - start);
    start = stop;
    // The fused bytes may themselves spell a vocabulary piece, which then replaces the whole run.
    if (auto known = token_to_id(fused)) {
      ids.push_back(*known);
      continue;
    }
    // Byte fallback applies only if every byte of the run has a <0xNN> piece; otherwise the run
    // becomes a single unknown id.
    if (byte_fallback_ && std::all_of(fused.begin(), fused.end(), [&](char c) {
          return byte_ids_[static_cast<unsigned char>(c)].has_value();
        })) {
      for (char c : fused) ids.push_back(*byte_ids_[static_cast<unsigned char>(c)]);
      continue;
    }
    ids.push_back(*unk_id_);
  }
  return Ok();
}

}  // namespace quillbax::tok::detail
