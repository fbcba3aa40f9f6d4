// The tokenizer.json pipeline: loading, per-sequence encoding, truncation,
// post-processing and padding.
#include "quillbax/tokenizer/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "components.h"
#include "json_util.h"
#include "model.h"
#include "unicode.h"

namespace quillbax::tok {

using detail::json;
using json_util::find;

namespace {

// Padding settings read from the "padding" field; pad_batch uses them for whole batches and encode
// uses them for the fixed case.
struct PaddingParams {
  std::optional<std::size_t> fixed;  // pad to this length; nullopt: to the batch's longest
  // When set, pads go before the ids instead of after them.
  bool left = false;
  std::size_t multiple = 0;          // round the target length up to a multiple of this (0: no)
  uint32_t pad_id = 0;
  uint32_t pad_type_id = 0;
};

// An absent or null "truncation" means none. max_length is required; stride defaults to 0,
// strategy to LongestFirst and direction to Right, and unknown strings are errors. The ranges are
// checked later by check_truncation.
Result<std::optional<TruncationParams>> parse_truncation(const json& root) {
  const json* v = find(root, "truncation");
  if (v == nullptr || v->is_null()) return std::optional<TruncationParams>{};
  if (!v->is_object()) return Err("field 'truncation' is not an object");
  TruncationParams p;
  QB_ASSIGN_OR_RETURN(uint64_t max_length, json_util::get_unsigned(*v, "truncation", "max_length"));
  QB_ASSIGN_OR_RETURN(uint64_t stride, json_util::get_unsigned(*v, "truncation", "stride", 0));
  p.max_length = static_cast<std::size_t>(max_length);
  p.stride = static_cast<std::size_t>(stride);
  QB_ASSIGN_OR_RETURN(std::string strategy, json_util::get_string(*v, "truncation", "strategy", "LongestFirst"));
  if (strategy == "LongestFirst") {
    p.strategy = TruncationStrategy::LongestFirst;
  } else if (strategy == "OnlyFirst") {
    p.strategy = TruncationStrategy::OnlyFirst;
  } else if (strategy == "OnlySecond") {
    p.strategy = TruncationStrategy::OnlySecond;
  } else {
    return Err("unknown truncation strategy '" + strategy + "'");
  }
  QB_ASSIGN_OR_RETURN(std::string direction, json_util::get_string(*v, "truncation", "direction", "Right"));
  if (direction == "Right") {
    p.direction = TruncationDirection::Right;
  } else if (direction == "Left") {
    p.direction = TruncationDirection::Left;
  } else {
    return Err("unknown truncation direction '" + direction + "'");
  }
  return std::optional<TruncationParams>(p);
}

Result<std::optional<PaddingParams>> parse_padding(const json& root) {
  const json* v = find(root, "padding");
  if (v == nullptr || v->is_null()) return std::optional<PaddingParams>{};
  if (!v->is_object()) return Err("field 'padding' is not an object");
  PaddingParams p;
  const json* strategy = find(*v, "strategy");
  // An absent strategy or the string "BatchLongest" pads to the batch's longest encoding.
  // {"Fixed": n} pads to n, where n is at most 2^30. Anything else is refused.
  if (strategy == nullptr || (strategy->is_string() && strategy->get<std::string>() == "BatchLongest")) {
    p.fixed = std::nullopt;
  } else if (const json* fixed = find(*strategy, "Fixed"); fixed != nullptr) {
    QB_ASSIGN_OR_RETURN(uint64_t n, json_util::as_unsigned(*fixed, "padding.strategy.Fixed", 1u << 30));
    p.fixed = static_cast<std::size_t>(n);
  } else {
    return Err("unknown padding strategy " + strategy->dump());
  }
  QB_ASSIGN_OR_RETURN(std::string direction, json_util::get_string(*v, "padding", "direction", "Right"));
  if (direction != "Right" && direction != "Left") return Err("unknown padding direction '" + direction + "'");
  p.left = direction == "Left";
  // An absent or null pad_to_multiple_of, or 0, leaves the target length as it is.
  if (const json* m = find(*v, "pad_to_multiple_of"); m != nullptr && !m->is_null()) {
    QB_ASSIGN_OR_RETURN(uint64_t n, json_util::as_unsigned(*m, "padding.pad_to_multiple_of", 1u << 30));
    p.multiple = static_cast<std::size_t>(n);
  }
  QB_ASSIGN_OR_RETURN(uint64_t pad_id, json_util::get_unsigned(*v, "padding", "pad_id", 0, json_util::kMaxId));
  QB_ASSIGN_OR_RETURN(uint64_t pad_type_id, json_util::get_unsigned(*v, "padding", "pad_type_id", 0, json_util::kMaxId));
  p.pad_id = static_cast<uint32_t>(pad_id);
  p.pad_type_id = static_cast<uint32_t>(pad_type_id);
  return std::optional<PaddingParams>(p);
}

// Keeps `length` ids: Right keeps the first ones and Left the last ones. For example, [1,2,3,4,5]
// cut to 2 from the Left gives [4,5]. A length at or above the size changes nothing.
void cut(std::vector<uint32_t>& ids, std::size_t length, TruncationDirection direction) {
  if (length >= ids.size()) return;
  if (direction == TruncationDirection::Right) {
    ids.resize(length);
  } else {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(length));
  }
}

// Shortens the sequences so that together they hold at most max_length ids.
Status truncate(std::vector<uint32_t>& a, std::vector<uint32_t>* b, std::size_t max_length,
                const TruncationParams& params) {
  // A zero limit empties both sequences.
  if (max_length == 0) {
    a.clear();
    if (b != nullptr) b->clear();
    return Ok();
  }
  const std::size_t total = a.size() + (b != nullptr ? b->size() : 0);
  if (total <= max_length) return Ok();
  const std::size_t excess = total - max_length;
  switch (params.strategy) {
    case TruncationStrategy::LongestFirst: {
      // A single text is simply cut to the limit.
      if (b == nullptr) {
        cut(a, max_length, params.direction);
        return Ok();
      }
      // The shorter keeps its length when it fits in half; otherwise both
      // get half, the longer the odd one.
      const bool swap = a.size() > b->size();
      std::size_t n1 = swap ? b->size() : a.size();
      std::size_t n2;
      // Comparing first keeps max_length - n1 from underflowing.
      if (n1 > max_length) {
        n2 = n1;
      } else {
        n2 = std::max(n1, max_length - n1);
      }
      if (n1 + n2 > max_length) {
        n1 = max_length / 2;
        n2 = n1 + max_length % 2;
      }
      // Worked examples: a=10, b=3, max 8 gives n1=3 and n2=5, so a keeps 5 and b keeps 3. a=10,
      // b=9, max 7 gives 3 and 4 after halving, so the longer a keeps 4. With equal sizes, b gets
      // the odd one.
      if (swap) std::swap(n1, n2);
      cut(a, n1, params.direction);
      cut(*b, n2, params.direction);
      return Ok();
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      std::vector<uint32_t>* target = &a;
      if (params.strategy == TruncationStrategy::OnlySecond) {
        if (b == nullptr) return Err("only-second truncation needs a pair, and this is a single text");
        target = b;
      }
      // The target must keep at least one id. For example, OnlyFirst with a=3, b=10 and max 8
      // needs 5 removed from a and fails.
      if (target->size() <= excess) {
        return Err("cannot truncate to " + std::to_string(max_length) + " tokens: the " +
                   (target == &a ? "first" : "second") + " sequence has " + std::to_string(target->size()) +
                   " tokens and " + std::to_string(excess) + " must go");
      }
      // For example, a=10, b=3 and max 8 give excess 5, so a keeps 5 ids.
      cut(*target, target->size() - excess, params.direction);
      return Ok();
    }
  }
  // Reached only by a strategy value outside the enumerators.
  return Ok();
}

// Pads `e` up to `length` and never shortens it. Pad ids, pad type ids and mask zeros go in at the
// same end of all three vectors, which encode keeps the same length.
void pad(Encoding& e, std::size_t length, const PaddingParams& p) {
  if (e.ids.size() >= length) return;
  const std::size_t n = length - e.ids.size();
  auto at = [&](std::vector<uint32_t>& v) { return p.left ? v.begin() : v.end(); };
  e.ids.insert(at(e.ids), n, p.pad_id);
  e.type_ids.insert(at(e.type_ids), n, p.pad_type_id);
  e.attention_mask.insert(at(e.attention_mask), n, 0u);
}

// For example, 13 rounded up to a multiple of 8 is 16; a multiple of 0 leaves the length as it is.
std::size_t round_up(std::size_t length, std::size_t multiple) {
  if (multiple > 0 && length % multiple != 0) length += multiple - length % multiple;
  return length;
}

// Buffers reused across the texts of one batch.
struct Scratch {
  std::u32string raw;
  std::u32string normalized;
  std::vector<detail::AddedVocabulary::Piece> pieces;
  std::vector<detail::AddedVocabulary::Piece> normalized_pieces;
  std::vector<std::u32string_view> words;
  detail::PreTokenizer::Buffers pre;
  detail::Model::Scratch model;
};

}  // namespace

// The parsed pipeline stages. The methods are const and keep per-call state only in the Scratch
// they are given.
struct Tokenizer::Impl {
  detail::Normalizer normalizer;
  detail::PreTokenizer pre_tokenizer;
  detail::Model model;
  detail::AddedVocabulary added;
  detail::PostProcessor post_processor;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  // max_length must hold the special tokens of both templates, so encode's subtraction cannot
  // underflow. For example, Bert adds 2 for a single text and 3 for a pair, so max_length must be
  // at least 3 and stride at most max_length - 2.
  Status check_truncation(const TruncationParams& p) const {
    const std::size_t single = post_processor.added_tokens(false);
    const std::size_t pair = post_processor.added_tokens(true);
    const std::size_t most = std::max(single, pair);
    if (p.max_length < most) {
      return Err("truncation max_length " + std::to_string(p.max_length) + " is less than the " +
                 std::to_string(most) + " special tokens the tokenizer adds");
    }
    // The subtraction cannot underflow: the check above ensures max_length is at least `most`,
    // which is at least `single`.
    if (p.stride > p.max_length - single) {
      return Err("truncation stride " + std::to_string(p.stride) + " is greater than the " +
                 std::to_string(p.max_length - single) + " tokens left beside the special tokens");
    }
    return Ok();
  }

  // `at_start`: the text begins where the original text does.
  Status tokenize_text(std::u32string_view text, std::vector<uint32_t>& ids, Scratch& s, bool at_start) const {
    // The pre-tokenizer fills `words`, and the model appends each word's ids after those already
    // in `ids`.
    s.words.clear();
    QB_TRY(pre_tokenizer.split(text, s.words, s.pre, at_start));
    for (std::u32string_view w : s.words) QB_TRY(model.tokenize(w, ids, s.model));
    return Ok();
  }

  // Decodes the text, then splits out added tokens matched on the raw text, which emit their ids
  // directly. Every other span is normalised, split again for added tokens matched on normalised
  // text if there are any, and then pre-tokenized and tokenized by the model. Ids are appended,
  // never cleared.
  Status encode_sequence(std::string_view text, std::vector<uint32_t>& ids, Scratch& s) const {
    s.raw.clear();
    if (std::size_t bad = unicode::decode_utf8(text, s.raw); bad != std::string_view::npos)
      return Err("invalid UTF-8 at byte " + std::to_string(bad));
    s.pieces.clear();
    added.split(s.raw, false, s.pieces);
    for (const auto& piece : s.pieces) {
      if (piece.id) {
        ids.push_back(*piece.id);
        continue;
      }
      // Each span is normalised on its own copy, so added tokens never pass through the
      // normalizer.
      s.normalized.assign(s.raw, piece.begin, piece.end - piece.begin);
      bool start_moved = false;
      QB_TRY(normalizer.normalize(s.normalized, &start_moved));
      // Only a span at the text's very beginning counts as the start, and only when normalising
      // did not report the start as moved.
      const bool at_start = piece.begin == 0 && !start_moved;
      // With no added tokens that match normalised text, the second split is skipped.
      if (!added.has_normalized()) {
        QB_TRY(tokenize_text(s.normalized, ids, s, at_start));
        continue;
      }
      s.normalized_pieces.clear();
      added.split(s.normalized, true, s.normalized_pieces);
      for (const auto& np : s.normalized_pieces) {
        if (np.id) {
          ids.push_back(*np.id);
        } else {
          // A sub-span counts as the start only if it opens the normalised span that itself counts
          // as the start.
          QB_TRY(tokenize_text(std::u32string_view(s.normalized).substr(np.begin, np.end - np.begin), ids, s,
                               at_start && np.begin == 0));
        }
      }
    }
    return Ok();
  }

  // Encodes each sequence, truncates them so the post-processed result fits, applies the template,
  // marks every real id in the attention mask, and applies fixed padding. Batch-longest padding is
  // left to pad_batch.
  Result<Encoding> encode(std::string_view a_text, const std::string_view* b_text, bool add_special_tokens,
                          Scratch& s) const {
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    QB_TRY(encode_sequence(a_text, a, s));
    if (b_text != nullptr) QB_TRY(encode_sequence(*b_text, b, s));
    std::vector<uint32_t>* bp = b_text != nullptr ? &b : nullptr;
    if (truncation) {
      std::size_t max_length = truncation->max_length;
      const std::size_t added_count = post_processor.added_tokens(bp != nullptr);
      // Without special tokens, the whole max_length is left for the sequences.
      if (add_special_tokens) max_length -= added_count;  // checked: max_length >= added_count
      QB_TRY(truncate(a, bp, max_length, *truncation));
    }
    Encoding e;
    post_processor.apply(a, bp, add_special_tokens, e.ids, e.type_ids);
    e.attention_mask.assign(e.ids.size(), 1u);
    // With a fixed target, each encoding is padded here. Encodings already longer than the target
    // are kept whole.
    if (padding && padding->fixed) pad(e, round_up(*padding->fixed, padding->multiple), *padding);
    return e;
  }

  Status pad_batch(std::vector<Encoding>& batch) const {
    // With no padding configured or an empty batch, the batch is returned unchanged.
    if (!padding || batch.empty()) return Ok();
    std::size_t length = 0;
    if (padding->fixed) {
      length = *padding->fixed;
    } else {
      // With BatchLongest, the target is the longest encoding in this batch, rounded up
      // afterwards.
      for (const Encoding& e : batch) length = std::max(length, e.ids.size());
    }
    length = round_up(length, padding->multiple);
    // Fixed targets were already applied in encode, so this pass changes only encodings still
    // short of the rounded target.
    for (Encoding& e : batch) pad(e, length, *padding);
    return Ok();
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Reads the whole file in binary mode and hands the text to from_json.
  std::ifstream in(path, std::ios::binary);
  // errno here describes why opening failed.
  if (!in) return Err("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a hard read error is reported here; malformed content is caught by the parser.
  if (in.bad()) return Err("cannot read " + path.string());
  return from_json(text.str());
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  json root;
  // JSON parse errors become an Err, while other exceptions propagate.
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return Err(std::string("invalid JSON: ") + e.what());
  }
  if (!root.is_object()) return Err("the tokenizer file is not a JSON object");
  // Missing keys resolve to this static null, so each component's from_json sees null and picks
  // its default; for example, a null post-processor gives the plain templates.
  static const json kNull;
  auto member = [&](std::string_view key) -> const json& {
    const json* v = find(root, key);
    return v != nullptr ? *v : kNull;
  };
  auto impl = std::make_unique<Impl>();
  // Only "model" is required; every other section may be absent.
  if (member("model").is_null()) return Err("missing field 'model'");
  QB_ASSIGN_OR_RETURN(impl->model, detail::Model::from_json(member("model")));
  QB_ASSIGN_OR_RETURN(impl->normalizer, detail::Normalizer::from_json(member("normalizer")));
  QB_ASSIGN_OR_RETURN(impl->pre_tokenizer, detail::PreTokenizer::from_json(member("pre_tokenizer")));
  // The added vocabulary is built from the model and normalizer, so it must be parsed after both.
  QB_ASSIGN_OR_RETURN(impl->added,
                      detail::AddedVocabulary::from_json(member("added_tokens"), impl->model, impl->normalizer));
  QB_ASSIGN_OR_RETURN(impl->post_processor, detail::PostProcessor::from_json(member("post_processor")));
  QB_ASSIGN_OR_RETURN(impl->truncation, parse_truncation(root));
  QB_ASSIGN_OR_RETURN(impl->padding, parse_padding(root));
  // Truncation is checked last, because the check needs the post-processor's special-token counts.
  if (impl->truncation) QB_TRY(impl->check_truncation(*impl->truncation));
  return Tokenizer(std::move(impl));
}

Status Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  // A failed check returns before assignment, so the previous setting stays. nullopt turns
  // truncation off.
  if (params) QB_TRY(impl_->check_truncation(*params));
  impl_->truncation = params;
  return Ok();
}

std::optional<TruncationParams> Tokenizer::truncation() const { return impl_->truncation; }

// All texts share one Scratch. The first failure aborts the whole batch and its message is
// prefixed with the text's index. Padding waits until every text is encoded, since batch-longest
// needs the maximum length.
Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  Scratch s;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto e = impl_->encode(texts[i], nullptr, add_special_tokens, s);
    if (!e.ok()) return Err("text " + std::to_string(i) + ": " + e.error());
    out.push_back(std::move(e).value());
  }
  QB_TRY(impl_->pad_batch(out));
  return out;
}

Result<std::vector<Encoding>> Tokenizer::encode_pair_batch(std::span<const TextPair> pairs,
                                                           bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(pairs.size());
  Scratch s;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The address of the pair's second text is passed as b_text, which makes encode use the pair
    // template.
    auto e = impl_->encode(pairs[i].first, &pairs[i].second, add_special_tokens, s);
    if (!e.ok()) return Err("pair " + std::to_string(i) + ": " + e.error());
    out.push_back(std::move(e).value());
  }
  QB_TRY(impl_->pad_batch(out));
  return out;
}

}  // namespace quillbax::tok
