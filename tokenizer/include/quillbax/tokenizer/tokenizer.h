// A tokenizer for the `tokenizer.json` format: loads a file, encodes batches
// of texts and of text pairs with special tokens, and applies the file's
// truncation and padding (or truncation settings that replace the file's).
//
// It reproduces the reference tokenizer library's ids exactly for the parts
// BERT- and RoBERTa-family files use and a few more:
//   normalizer     BertNormalizer, Lowercase, StripAccents, NFD, NFC, NFKD, NFKC,
//                  Strip, Replace, Prepend, Sequence
//   pre_tokenizer  BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation, Digits,
//                  Split, ByteLevel, Sequence
//   model          WordPiece, BPE (also the older file whose model has no "type")
//   post_processor TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel,
//                  Sequence (of at most one besides ByteLevel)
//   added_tokens   with single_word, lstrip, rstrip and normalized
// (any of the first three and the post-processor may be null). Any other
// type fails the load with an error naming it. The decoder is not read.
// Regex patterns (Replace, Split) are Oniguruma's, Ruby syntax, as in the
// reference; a regex search that fails (for instance on the engine's
// backtracking limit) fails its batch.
// Character classes follow the reference's own Unicode tables (see
// tools/tokenizer/gen_unicode_tables.py), not the current Unicode data.
// NFKD and NFKC take the compatibility mappings themselves, and which pairs
// compose, from utf8proc.
//
// A BPE "dropout" is a training device: encoding applies every merge, as
// with none, except that a dropout of 1 applies none (as the reference does
// for certain).
//
// Input must be valid UTF-8; a text that is not fails its batch. The
// truncation stride is checked as the reference checks it but changes no
// output: the pieces cut off are dropped, not returned as overflow.
//
// A loaded Tokenizer is immutable in use: any number of threads may encode
// with one instance at once. `set_truncation` is for set-up only, before the
// tokenizer is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillbax/result.h"

namespace quillbax::tok {

// The encoding of one text or pair, after post-processing, truncation and padding.
struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> attention_mask;
};

enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };
enum class TruncationDirection { Left, Right };

struct TruncationParams {
  std::size_t max_length = 512;
  std::size_t stride = 0;
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  TruncationDirection direction = TruncationDirection::Right;
};

using TextPair = std::pair<std::string_view, std::string_view>;

class Tokenizer {
 public:
  // Loads a tokenizer.json file. Errors name the failing part, e.g.
  // "unsupported normalizer type 'Precompiled'".
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Replaces the truncation settings (nullopt: no truncation). Rejects
  // settings the tokenizer cannot honour, leaving the old ones in place: a
  // max_length below the number of special tokens the post-processor adds,
  // or a stride above max_length less the special tokens of one text.
  Status set_truncation(std::optional<TruncationParams> params);
  std::optional<TruncationParams> truncation() const;

  // Encodes each text (or pair) in order. Fails as a whole if any item fails
  // (for example a pair that cannot be truncated enough, or invalid UTF-8);
  // the error starts with "text N: " or "pair N: ", N counting from 0.
  // Truncation applies to each item, then the post-processor's template,
  // then padding: "Fixed" pads every item to its length, "BatchLongest" to
  // the batch's longest item.
  Result<std::vector<Encoding>> encode_batch(std::span<const std::string_view> texts,
                                             bool add_special_tokens) const;
  Result<std::vector<Encoding>> encode_pair_batch(std::span<const TextPair> pairs,
                                                  bool add_special_tokens) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillbax::tok
