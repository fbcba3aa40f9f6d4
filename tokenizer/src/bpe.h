// Byte-pair encoding: a word starts as one symbol per character and merges
// neighbouring symbols, the pair of lowest rank in the merge list first (the
// leftmost among equals), until no listed pair is left. Characters outside
// the vocabulary become their <0xNN> byte tokens (byte_fallback), the
// unknown token (consecutive ones fused into one with fuse_unk) or nothing.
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

class Bpe {
 public:
  // The "model" object of a tokenizer.json file, with or without its
  // "type": "BPE". Merges are "left right" strings or [left, right] pairs.
  static Result<Bpe> from_json(const nlohmann::json& value);

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return vocab_.size(); }

  struct Symbol {
    uint32_t id;
    int32_t prev;
    int32_t next;
    uint32_t len;  // bytes of the word it covers; 0 once merged into its left neighbour
  };
  struct Candidate {
    uint32_t rank;
    uint32_t pos;
    uint32_t new_id;
  };
  // Buffers reused between words.
  struct Scratch {
    std::string utf8;
    std::string key;
    std::vector<Symbol> symbols;
    std::vector<Candidate> queue;
  };

  // Appends the ids of one word. Fails when a character needs the unknown
  // token and the vocabulary lacks it.
  Status tokenize(std::u32string_view word, std::vector<uint32_t>& ids, Scratch& s) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;

  // The merges by the ids of their two sides: open addressing over a
  // power-of-two table, probed linearly.
  class MergeTable {
   public:
    static constexpr uint32_t kEmpty = UINT32_MAX;  // the rank of a free slot
    struct Slot {
      uint64_t key;  // left id << 32 | right id
      uint32_t rank;
      uint32_t new_id;
    };

    void reserve(std::size_t n);
    // A pair listed again takes the later rank.
    void insert(uint32_t left, uint32_t right, uint32_t rank, uint32_t new_id);
    // The rank and merged id of a listed pair.
    const Slot* find(uint32_t left, uint32_t right) const;

   private:
    std::size_t slot_of(uint64_t key) const;

    std::vector<Slot> slots_;
    unsigned shift_ = 60;  // 64 - log2(slots_.size())
  };

  // The id of one character of a word, as the vocabulary spells it in that
  // position (with the continuing prefix and the end-of-word suffix).
  std::optional<uint32_t> char_id(char32_t c, std::string_view utf8, bool first, bool last, std::string& key) const;
  void merge(std::vector<Symbol>& symbols, std::vector<Candidate>& queue) const;

  Map vocab_;
  MergeTable merges_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> prefix_;  // continuing_subword_prefix
  std::optional<std::string> suffix_;  // end_of_word_suffix
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  bool no_merges_ = false;  // a dropout of 1 drops every merge
  std::vector<std::optional<uint32_t>> byte_ids_;  // the <0xNN> tokens, when byte_fallback
  // Ids of the characters below kFastChars in each position: [first][last].
  static constexpr char32_t kFastChars = 0x180;
  std::vector<std::optional<uint32_t>> fast_[2][2];
};

}  // namespace quillbax::tok::detail
