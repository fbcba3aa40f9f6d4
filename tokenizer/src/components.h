// The stages of the tokenizer pipeline, each loaded from its part of a
// tokenizer.json file:
//
//   text -> added-token split (raw) -> Normalizer -> added-token split
//        (normalised) -> PreTokenizer -> Model (model.h) -> post-processing
//
// Every stage is immutable after loading and works on Unicode code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pattern.h"
#include "quillbax/result.h"

namespace quillbax::tok::detail {

using nlohmann::json;

class CharsMap;  // precompiled.h

// ---------------------------------------------------------------------------
// Normalizer: a list of steps applied in order (a "Sequence" is flattened).
class Normalizer {
 public:
  // `value` may be null: no normalisation.
  static Result<Normalizer> from_json(const json& value);

  // Fails only when a regex search does. When `start_moved` is given, it is
  // set if the text's first character no longer stands at its original
  // start (leading characters removed), as the reference's offsets track it.
  Status normalize(std::u32string& text, bool* start_moved = nullptr) const;
  bool empty() const { return steps_.empty(); }

 private:
  struct Step {
    enum Kind {
      kBert, kLowercase, kStripAccents, kNfd, kNfc, kNfkc, kNfkd, kStrip, kReplace, kPrepend,
      kPrecompiled, kNmt
    } kind;
    bool clean_text = false;
    bool handle_chinese_chars = false;
    bool strip_accents = false;
    bool lowercase = false;
    bool strip_left = false;
    bool strip_right = false;
    std::optional<Pattern> pattern;  // for kReplace
    std::u32string content;          // the replacement (kReplace) or the prefix (kPrepend)
    std::shared_ptr<const CharsMap> charsmap;  // for kPrecompiled
  };
  static Status add_steps(const json& value, std::vector<Step>& steps);
  static Status apply(const Step& step, std::u32string& text, std::u32string& scratch, bool& start_moved);

  std::vector<Step> steps_;
};

// ---------------------------------------------------------------------------
// PreTokenizer: splits normalised text into words. Without one, the whole
// text is a single word.
class PreTokenizer {
 public:
  static Result<PreTokenizer> from_json(const json& value);

  // Buffers reused between calls; they hold the words of the steps that
  // rewrite the text (ByteLevel, Metaspace).
  struct Buffers {
    std::u32string text, next, work;
    std::vector<std::pair<std::size_t, std::size_t>> spans, next_spans;
    std::vector<std::u32string_view> pieces;
    std::vector<Pattern::Match> matches;
  };

  // Appends the words of `text` to `words`: views into `text`, or into
  // `buffers` when a step rewrites the text, valid until the next call with
  // the same buffers. `at_start`: `text` begins where the original text
  // begins (Metaspace's "first" prepend scheme). Fails only when a regex
  // search does.
  Status split(std::u32string_view text, std::vector<std::u32string_view>& words, Buffers& buffers,
               bool at_start = true) const;

  // What becomes of the characters a step splits on.
  enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

 private:
  struct Step {
    enum Kind { kBert, kWhitespaceSplit, kWhitespace, kPunctuation, kDigits, kSplit, kByteLevel, kMetaspace } kind;
    Behavior behavior = Behavior::kIsolated;  // for kPunctuation, kDigits and kSplit
    std::optional<Pattern> pattern;           // for kSplit, and kByteLevel with use_regex
    bool invert = false;                      // for kSplit: split on what does not match
    bool add_prefix_space = false;            // for kByteLevel
    // For kMetaspace: spaces become `replacement`, which is put in front of
    // a word when `prepend` says so, and (`split`) starts a new word.
    enum Prepend { kAlways, kFirst, kNever } prepend = kAlways;
    char32_t replacement = U'\u2581';
    bool split = true;
  };
  static Status add_steps(const json& value, std::vector<Step>& steps);
  static Status add_byte_level(const json& value, std::vector<Step>& steps);
  static Status add_metaspace(const json& value, std::vector<Step>& steps);
  static Status apply(const Step& step, std::u32string_view text, std::vector<std::u32string_view>& out);
  Status split_rewriting(std::u32string_view text, std::vector<std::u32string_view>& words, Buffers& b,
                         bool at_start) const;

  std::vector<Step> steps_;
  bool rewrites_ = false;  // a step changes the text, not only where it splits
};

// ---------------------------------------------------------------------------
// WordPiece: greedy longest-match-first sub-word vocabulary.
class WordPiece {
 public:
  static Result<WordPiece> from_json(const json& value);

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return vocab_.size(); }

  // Appends the ids of one word. `scratch` is reused between calls.
  Status tokenize(std::u32string_view word, std::vector<uint32_t>& ids, std::string& scratch,
                  std::vector<std::size_t>& bounds) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;

  Map vocab_;
  // The entries that start with the continuing-sub-word prefix, keyed without it.
  Map continuation_;
  std::string unk_token_;
  std::optional<uint32_t> unk_id_;
  std::size_t max_input_chars_per_word_ = 100;
};

class Model;

// ---------------------------------------------------------------------------
// AddedVocabulary: the file's "added_tokens", matched in the text before the
// model sees it. Tokens marked "normalized" are matched in the normalised
// text (in their normalised form), the others in the raw text.
class AddedVocabulary {
 public:
  struct Token {
    std::u32string content;
    uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
  };

  // A piece of the split text: a token id, or text for the next stages.
  struct Piece {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<uint32_t> id;
  };

  static Result<AddedVocabulary> from_json(const json& value, const Model& model,
                                           const Normalizer& normalizer);

  // Splits `text` on the raw (normalized == false) or the normalised tokens.
  void split(std::u32string_view text, bool normalized, std::vector<Piece>& pieces) const;

  bool has_normalized() const { return !normalized_.by_first.empty(); }

 private:
  struct MatchSet {
    // Token indices by first code point, longest content first.
    std::unordered_map<char32_t, std::vector<std::size_t>> by_first;
  };
  std::vector<Token> tokens_;
  MatchSet raw_;
  MatchSet normalized_;
};

// ---------------------------------------------------------------------------
// PostProcessor: the template that places the sequences and special tokens.
class PostProcessor {
 public:
  struct Piece {
    bool is_sequence = false;
    int sequence = 0;               // 0 for $A, 1 for $B
    std::vector<uint32_t> ids;      // the special token's ids
    uint32_t type_id = 0;
  };

  // `value` may be null: the sequences are concatenated, $B with type id 1.
  static Result<PostProcessor> from_json(const json& value);

  // Special tokens added to one text (pair = false) or to a pair.
  std::size_t added_tokens(bool pair) const { return pair ? added_pair_ : added_single_; }

  // Builds the final ids and type ids from the encoded sequences.
  void apply(const std::vector<uint32_t>& a, const std::vector<uint32_t>* b, bool add_special_tokens,
             std::vector<uint32_t>& ids, std::vector<uint32_t>& type_ids) const;

 private:
  std::vector<Piece> single_;
  std::vector<Piece> pair_;
  std::size_t added_single_ = 0;
  std::size_t added_pair_ = 0;
};

}  // namespace quillbax::tok::detail
