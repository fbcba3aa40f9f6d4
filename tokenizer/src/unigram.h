// Unigram: the SentencePiece sub-word model. The vocabulary is a list of
// [piece, log-probability] pairs; a word is cut into the pieces whose scores
// add up to the most (Viterbi over the word's UTF-8 bytes).
//
// A character that no one-character piece covers is unknown: it costs the
// lowest score in the vocabulary minus 10, and neighbouring unknown
// characters (and literal unknown pieces) fuse into one unknown token. With
// byte fallback such a token becomes one <0xNN> piece per UTF-8 byte when the
// vocabulary has them all; otherwise it is the unknown id.
//
// Ties go to the path found first: shorter pieces before longer ones at the
// same start, earlier starts before later ones.
//
// Immutable after loading; tokenize() may run on many threads at once, each
// with its own Scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillbax/result.h"

namespace quillbax::tok::detail {

class Unigram {
 public:
  static Result<Unigram> from_json(const nlohmann::json& value);

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return scores_.size(); }

  struct Node {
    double score = 0;   // best total score of a path ending here
    uint32_t start = 0; // where its last piece starts (byte offset)
    uint32_t id = 0;    // its last piece
    bool reached = false;
  };
  struct Scratch {
    std::string utf8;
    std::vector<Node> best;
    std::vector<uint32_t> ends;  // piece boundaries, back to front
  };

  // Appends the ids of one word.
  Status tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Byte trie of the pieces. Node 0 is the root; a node's children are the
  // edges [first, first + count) of labels_/targets_, sorted by label; the
  // root's are also indexed by byte in root_.
  struct TrieNode {
    uint32_t first = 0;
    uint16_t count = 0;
    int32_t id = -1;  // the piece ending here, if any
  };
  void build_trie();
  uint32_t child(uint32_t node, unsigned char label) const;  // 0: none

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> ids_;  // a repeated piece: its last id
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::optional<uint32_t> byte_ids_[256];
  double unk_score_ = 0;

  std::vector<TrieNode> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<uint32_t> targets_;
  uint32_t root_[256] = {};
};

}  // namespace quillbax::tok::detail
